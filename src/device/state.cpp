#include "device/state.hpp"

namespace korvax {

DeviceState device_state;

}  // namespace korvax
