// Watches a window program's frames from outside, as the X server sees them:
// starts the program, notes when its window is mapped, and from then on
// reads the window's picture each time the server reports that it changed
// (the DAMAGE extension), keeping only pictures that differ from the one
// before. The page is settled when the last new picture is not one flat
// colour (an empty window) and no other came for --settle ms; its time is
// that of that picture. Then the program is ended.
//
//   frame_watch [--settle MS] [--timeout MS] [--shots PREFIX] -- PROGRAM [ARGS...]
//
// Prints one line of figures, milliseconds from the program's start:
//   map=<ms> first=<ms> content=<ms> settled=<ms> frames=<n> content_is_settled=<yes|no>
// `first` is the first picture drawn into the window after it was mapped,
// `content` the first that is not one flat colour (something of the page
// is drawn); `frames` counts the distinct pictures up to the settled one,
// and content_is_settled tells whether the first picture with content was
// already the settled page. With --shots, the first, the first with content
// and the settled picture are written as PREFIX-first.ppm,
// PREFIX-content.ppm and PREFIX-settled.ppm.
//
// The program's window is the first window mapped on the root whose
// _NET_WM_PID is the program's process id. Its changes are watched from its
// creation, so that a background the server paints when mapping it counts
// as a frame (it is what a person sees).
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xdamage.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

struct Picture {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> rgb;
    std::uint64_t hash = 0;
    bool flat = true;  // one colour all over
};

double ms_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

int on_x_error(Display*, XErrorEvent*) { return 0; }

std::optional<long> window_pid(Display* display, Window window) {
    static const Atom pid_atom = XInternAtom(display, "_NET_WM_PID", False);
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(display, window, pid_atom, 0, 1, False, XA_CARDINAL, &type, &format, &count, &after,
                           &data) != Success ||
        data == nullptr) {
        return std::nullopt;
    }
    std::optional<long> pid;
    if (type == XA_CARDINAL && format == 32 && count == 1) pid = *reinterpret_cast<long*>(data);
    XFree(data);
    return pid;
}

std::optional<Picture> read_picture(Display* display, Window window) {
    XWindowAttributes attributes;
    if (!XGetWindowAttributes(display, window, &attributes) || attributes.map_state != IsViewable) return std::nullopt;
    XImage* image = XGetImage(display, window, 0, 0, static_cast<unsigned>(attributes.width),
                              static_cast<unsigned>(attributes.height), AllPlanes, ZPixmap);
    if (image == nullptr) return std::nullopt;
    Picture picture{attributes.width, attributes.height, {}, 1469598103934665603ull};
    picture.rgb.reserve(static_cast<std::size_t>(attributes.width) * static_cast<std::size_t>(attributes.height) * 3);
    for (int y = 0; y < attributes.height; ++y) {
        for (int x = 0; x < attributes.width; ++x) {
            const unsigned long pixel = XGetPixel(image, x, y);
            for (const auto channel : {(pixel >> 16) & 0xff, (pixel >> 8) & 0xff, pixel & 0xff}) {
                picture.rgb.push_back(static_cast<std::uint8_t>(channel));
                picture.hash = (picture.hash ^ channel) * 1099511628211ull;
            }
            picture.flat = picture.flat && picture.rgb.size() >= 3 &&
                           std::equal(picture.rgb.end() - 3, picture.rgb.end(), picture.rgb.begin());
        }
    }
    XDestroyImage(image);
    return picture;
}

void write_ppm(const std::string& path, const Picture& picture) {
    FILE* file = std::fopen(path.c_str(), "wb");
    if (file == nullptr) return;
    std::fprintf(file, "P6\n%d %d\n255\n", picture.width, picture.height);
    std::fwrite(picture.rgb.data(), 1, picture.rgb.size(), file);
    std::fclose(file);
}

int usage() {
    std::fprintf(stderr, "usage: frame_watch [--settle MS] [--timeout MS] [--shots PREFIX] -- PROGRAM [ARGS...]\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    double settle_ms = 1500;
    double timeout_ms = 30000;
    std::string shots;
    int first_arg = -1;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--") {
            first_arg = i + 1;
            break;
        }
        if (i + 1 >= argc) return usage();
        if (arg == "--settle") settle_ms = std::atof(argv[++i]);
        else if (arg == "--timeout") timeout_ms = std::atof(argv[++i]);
        else if (arg == "--shots") shots = argv[++i];
        else return usage();
    }
    if (first_arg < 0 || first_arg >= argc) return usage();

    Display* display = XOpenDisplay(nullptr);
    if (display == nullptr) {
        std::fprintf(stderr, "frame_watch: cannot open the display\n");
        return 1;
    }
    int damage_event = 0, damage_error = 0;
    if (!XDamageQueryExtension(display, &damage_event, &damage_error)) {
        std::fprintf(stderr, "frame_watch: the X server has no DAMAGE extension\n");
        return 1;
    }
    XSetErrorHandler(on_x_error);  // windows come and go while we look at them
    const Window root = DefaultRootWindow(display);
    XSelectInput(display, root, SubstructureNotifyMask);
    XSync(display, False);

    const Clock::time_point start = Clock::now();
    const pid_t child = fork();
    if (child == 0) {
        execvp(argv[first_arg], argv + first_arg);
        std::perror("frame_watch: exec");
        _exit(127);
    }

    std::map<Window, Damage> created;  // every top-level window, watched from its creation
    Window window = None;
    Damage damage = None;
    double map_ms = -1, first_ms = -1, content_ms = -1, settled_ms = -1, last_change_ms = -1;
    int frames = 0;
    std::optional<Picture> first, content, last;
    bool damaged = false;
    const int fd = ConnectionNumber(display);

    while (true) {
        const double now = ms_since(start);
        if (now > timeout_ms) break;
        if (last_change_ms >= 0 && !last->flat && now - last_change_ms >= settle_ms) {
            settled_ms = last_change_ms;
            break;
        }
        int status = 0;
        if (waitpid(child, &status, WNOHANG) == child) {
            std::fprintf(stderr, "frame_watch: the program ended (status %d)\n", status);
            return 1;
        }
        if (XPending(display) == 0) {
            pollfd wait{fd, POLLIN, 0};
            poll(&wait, 1, 20);
        }
        while (XPending(display) > 0) {
            XEvent event;
            XNextEvent(display, &event);
            if (event.type == CreateNotify && event.xcreatewindow.parent == root &&
                !event.xcreatewindow.override_redirect && window == None) {
                created[event.xcreatewindow.window] =
                    XDamageCreate(display, event.xcreatewindow.window, XDamageReportNonEmpty);
            } else if (event.type == MapNotify && window == None && event.xmap.event == root &&
                       created.contains(event.xmap.window) && window_pid(display, event.xmap.window) == child) {
                window = event.xmap.window;
                damage = created[window];
                map_ms = ms_since(start);
            } else if (event.type == damage_event + XDamageNotify &&
                       reinterpret_cast<XDamageNotifyEvent*>(&event)->damage == damage && damage != None) {
                damaged = true;
            }
        }
        if (!damaged) continue;
        damaged = false;
        XDamageSubtract(display, damage, None, None);
        auto picture = read_picture(display, window);
        if (!picture || (last && last->hash == picture->hash)) continue;
        ++frames;
        last_change_ms = ms_since(start);
        if (!first) {
            first = *picture;
            first_ms = last_change_ms;
        }
        if (!content && !picture->flat) {
            content = *picture;
            content_ms = last_change_ms;
        }
        last = std::move(picture);
    }

    kill(child, SIGTERM);
    for (int i = 0; i < 100 && waitpid(child, nullptr, WNOHANG) == 0; ++i) usleep(20000);
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);

    if (settled_ms < 0 || !first || !content || !last) {
        std::fprintf(stderr, "frame_watch: no settled picture within %.0f ms (window %s, %d frames)\n", timeout_ms,
                     window == None ? "never mapped" : "mapped", frames);
        return 1;
    }
    if (!shots.empty()) {
        write_ppm(shots + "-first.ppm", *first);
        write_ppm(shots + "-content.ppm", *content);
        write_ppm(shots + "-settled.ppm", *last);
    }
    std::printf("map=%.0f first=%.0f content=%.0f settled=%.0f frames=%d content_is_settled=%s\n", map_ms, first_ms,
                content_ms, settled_ms, frames, content->hash == last->hash ? "yes" : "no");
    return 0;
}
