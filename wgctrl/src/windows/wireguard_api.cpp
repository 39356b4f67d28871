/*
 * Checks that all twelve entry points of a WgNtApi table are non-null; a single null one makes the
 * result false.
 */
#include "wireguard_api.hpp"

namespace wgctrl::windows_ {

bool is_complete(const WgNtApi& a) {
    return a.create_adapter && a.open_adapter && a.close_adapter && a.get_adapter_luid &&
           a.get_running_driver_version && a.delete_driver && a.set_logger && a.set_adapter_logging &&
           a.get_adapter_state && a.set_adapter_state && a.get_configuration && a.set_configuration;
}

}  // namespace wgctrl::windows_
