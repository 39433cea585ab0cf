/*
 * jlsim: plugs, lists and unplugs simulated devices in update mode.
 *
 *   jlsim plug E body [--fail-at P [--code N] | --stall-at P] [--duration-ms MS]
 *                     [--pause-at P --pause-ms MS] [--stay] [--suffix-hex HEX]
 *   jlsim unplug E
 *   jlsim drive H       (a present drive without a device)
 *   jlsim list
 *   jlsim root
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "device.h"
#include "jl_sim.h"
#include "sim_os.h"

/* The same text goes to stderr for a bad command line and after an unknown plug option. The option
   defaults it names are applied where the descriptor is parsed, not in this file. */
static const char* const usage =
    "usage: jlsim plug LETTER DEVICE [options]   put a device in update mode on a drive\n"
    "       jlsim unplug LETTER                  take the device and its drive away\n"
    "       jlsim drive LETTER                   make a drive without a device\n"
    "       jlsim list                           show the present drives\n"
    "       jlsim root                           show where the drives live\n"
    "DEVICE: body (R73_9E16_245K), receiver (KRW_7QM42_318F) or an identity code\n"
    "options: --fail-at P [--code N]   fail with code N (default 16) at P percent\n"
    "         --stall-at P             end at P percent (below 100) and report success\n"
    "         --duration-ms MS         time of a whole flash (default 1500)\n"
    "         --pause-at P --pause-ms MS  progress holds at P percent for MS, then goes on\n"
    "         --stay                   stay in update mode after a successful flash\n"
    "         --suffix-hex HEX         raw bytes reported after the identity code\n";

/* Prints the message and returns 1, so callers can return it directly as the exit status of a
   failed command. */
static int fail(const char* message)
{
    fprintf(stderr, "jlsim: %s\n", message);
    return 1;
}

/* Accepts "e", "E" or "E:" and stores the upper-case letter. text[2] is read only when text[1] is
   ':', and an empty text fails the range check before text[1] is read. */
static int parse_letter(const char* text, char* letter)
{
    char c = text[0];
    if (c >= 'a' && c <= 'z') c = (char)(c - 'a' + 'A');
    if (c < 'A' || c > 'Z' || (text[1] != '\0' && !(text[1] == ':' && text[2] == '\0'))) return -1;
    *letter = c;
    return 0;
}

/* Two short aliases map to fixed identity codes. Any other name is passed on unchanged as the
   identity, and sim_device_parse then decides whether it is acceptable. */
static const char* identity_of(const char* device)
{
    if (strcmp(device, "body") == 0) return "R73_9E16_245K";
    if (strcmp(device, "receiver") == 0) return "KRW_7QM42_318F";
    return device;
}

/* Builds the descriptor text from the options and parses it, so that jlsim
 * accepts exactly what the simulator will accept. */
static int plug(char letter, const char* device_name, int argc, char** argv)
{
    char text[1024];
    /* The identity line always comes first. Every option after it is appended as one "key=value"
       line, so the text reads like a descriptor file. */
    size_t used = (size_t)snprintf(text, sizeof text, "identity=%s\n", identity_of(device_name));
    for (int i = 0; i < argc; ++i) {
        const char* option = argv[i];
        const char* key = NULL;
        /* --stay is the only flag without a value; it becomes "after-success=stay". Every other
           option takes the next argument as its value. */
        if (strcmp(option, "--stay") == 0) {
            key = "after-success";
        } else if (strcmp(option, "--fail-at") == 0) {
            key = "fail-at";
        } else if (strcmp(option, "--code") == 0) {
            key = "fail-code";
        } else if (strcmp(option, "--stall-at") == 0) {
            key = "stall-at";
        } else if (strcmp(option, "--duration-ms") == 0) {
            key = "duration-ms";
        } else if (strcmp(option, "--pause-at") == 0) {
            key = "pause-at";
        } else if (strcmp(option, "--pause-ms") == 0) {
            key = "pause-ms";
        } else if (strcmp(option, "--suffix-hex") == 0) {
            key = "suffix-hex";
        } else {
            fprintf(stderr, "jlsim: unknown option %s\n%s", option, usage);
            return 1;
        }
        const char* value = "stay";
        if (strcmp(key, "after-success") != 0) {
            if (i + 1 >= argc) {
                fprintf(stderr, "jlsim: %s needs a value\n", option);
                return 1;
            }
            value = argv[++i];
        }
        /* A newline inside a value would start a second key line in the descriptor, so such values
           are refused. */
        if (strchr(value, '\n') != NULL || used >= sizeof text) return fail("invalid option value");
        /* snprintf returns the full length it wanted, so `used` can exceed the buffer. The check
           on the next line catches that truncation. */
        used += (size_t)snprintf(text + used, sizeof text - used, "%s=%s\n", key, value);
        if (used >= sizeof text) return fail("options are too long");
    }

    sim_device device;
    char error[256];
    /* Parsing the built text applies the same rules the simulator uses, so an option the simulator
       would refuse fails here with the parser's own message. */
    if (sim_device_parse(text, &device, error, sizeof error) != 0) return fail(error);
    /* The drive is made before the descriptor is written, because the descriptor is a file on that
       drive. */
    if (sim_os_make_drive(letter, error, sizeof error) != 0) return fail(error);
    if (sim_device_write(letter, &device) != 0) return fail("cannot write the device's descriptor");
    printf("%c: %s in update mode\n", letter, device.identity);
    return 0;
}

static int unplug(char letter)
{
    char path[4096];
    char error[256];
    /* The descriptor goes first so the device stops counting as present. The written firmware and
       any leftover ".new" descriptor follow, and their removal results are ignored because they
       may not exist. */
    if (sim_device_remove(letter) != 0) return fail("cannot remove the device's descriptor");
    if (sim_drive_file(letter, SIM_FIRMWARE_FILE, path, sizeof path) == 0) remove(path);
    if (sim_drive_file(letter, SIM_DEVICE_FILE ".new", path, sizeof path) == 0) remove(path);
    /* Comes last because on POSIX only an empty drive folder can be removed. */
    if (sim_os_remove_drive(letter, error, sizeof error) != 0) return fail(error);
    printf("%c: unplugged\n", letter);
    return 0;
}

static int make_drive(char letter)
{
    char error[256];
    if (sim_os_make_drive(letter, error, sizeof error) != 0) return fail(error);
    printf("%c: drive without a device\n", letter);
    return 0;
}

static void describe(char letter)
{
    sim_device device;
    char error[256];
    /* A drive made with "jlsim drive" has no descriptor and is reported as having no device, not
       as invalid. */
    if (!sim_device_present(letter)) {
        printf("%c: no device\n", letter);
        return;
    }
    if (sim_device_read(letter, &device, error, sizeof error) != 0) {
        printf("%c: invalid device descriptor (%s)\n", letter, error);
        return;
    }
    printf("%c: %s", letter, device.identity);
    if (device.suffix_length > 0) printf(" +%u raw bytes", (unsigned)device.suffix_length);
    /* end_percent means the failure point for SIM_FAIL and the stall point for SIM_STALL. A
       successful device reports only whether it stays in update mode. */
    if (device.outcome == SIM_FAIL) {
        printf(", fails with code %d at %u%%", (int)device.fail_code, (unsigned)device.end_percent);
    } else if (device.outcome == SIM_STALL) {
        printf(", stalls at %u%%", (unsigned)device.end_percent);
    } else {
        printf(", succeeds and %s update mode", device.stay ? "stays in" : "leaves");
    }
    if (device.pause) printf(", holds at %u%% for %u ms", (unsigned)device.pause_at, (unsigned)device.pause_ms);
    printf(", %u ms\n", (unsigned)device.duration_ms);
}

static int list(void)
{
    int any = 0;
    /* Scans all 26 letters, so only present drives are printed, whether or not they hold a device. */
    for (char letter = 'A'; letter <= 'Z'; ++letter) {
        if (!sim_os_drive_present(letter)) continue;
        describe(letter);
        any = 1;
    }
    if (!any) printf("no drives\n");
    return 0;
}

int main(int argc, char** argv)
{
    /* Exit status is 2 for a bad command line, 1 for a failed command and 0 for success. */
    if (argc < 2) {
        fputs(usage, stderr);
        return 2;
    }
    const char* command = argv[1];
    if (strcmp(command, "list") == 0 && argc == 2) return list();
    if (strcmp(command, "root") == 0 && argc == 2) {
        char root[4096];
        if (sim_os_drive_root(root, sizeof root) != 0) return fail("drive root path is too long");
        printf("%s\n", root);
        return 0;
    }
    char letter = 0;
    /* The letter is checked for any command given two or more arguments, so a bad letter is
       reported before the command itself is matched. */
    if (argc >= 3 && parse_letter(argv[2], &letter) != 0) return fail("a drive letter is A to Z");
    if (strcmp(command, "plug") == 0 && argc >= 4) return plug(letter, argv[3], argc - 4, argv + 4);
    if (strcmp(command, "unplug") == 0 && argc == 3) return unplug(letter);
    if (strcmp(command, "drive") == 0 && argc == 3) return make_drive(letter);
    fputs(usage, stderr);
    return 2;
}
