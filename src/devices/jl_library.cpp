#include "devices/jl_library.hpp"

namespace tolk::devices {

// Member initialisers run in declaration order, which is the lookup order.
JlLibrary::JlLibrary(std::unique_ptr<platform::Module> module)
    : module_(std::move(module)),
      load_ufw_data(module_->symbol("JL_loadUfwData")),
      get_ufw_pid_vid(module_->symbol("JL_getUfwPidVid")),
      get_ufw_crc(module_->symbol("JL_getUfwCrc")),
      query_device_pid_vid(module_->symbol("JL_queryDevicePidVid")),
      upgrade_device(module_->symbol("JL_upgradeDevice")) {}

}  // namespace tolk::devices
