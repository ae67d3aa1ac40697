// Administration of the box itself: VID/PID, factory defaults, reboot.
#include "device/command.hpp"

namespace korvax {
namespace {

constexpr const char* kFile = "src/device/admin.cpp";

// HUIFUSYS takes vid and pid and sends neither: scripts call it that way.
// clang-format off
constexpr Command kRows[] = {
    {.name = "VIDPID", .params = "vid pid", .locals = "message",
     .text = "KX-LNK=vidpid:set,{vid},{pid}", .rule = Rule::AsIs, .doc = "修改VID/PID",
     .file = kFile, .line = __LINE__},
    {.name = "HUIFUSYS", .params = "vid pid", .locals = "message", .text = "KX-LNK=factory",
     .doc = "恢复默认", .file = kFile, .line = __LINE__},
    {.name = "CHONGQI", .params = "", .locals = "message", .text = "KX-LNK=system:reboot",
     .doc = "重启设备", .file = kFile, .line = __LINE__},
};
// clang-format on
static_assert(rows_are(kRows, kAdminSlice));

}  // namespace

std::span<const Command> admin_rows() { return kRows; }

}  // namespace korvax
