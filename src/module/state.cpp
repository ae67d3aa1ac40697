#include "module/state.hpp"

namespace korvax {

ProcessState state;

}  // namespace korvax
