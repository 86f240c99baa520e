// The explorer's remote-management session: the remote manager dialog for
// a server, shown modally with the controller, then signed out.
#pragma once
#include <cstdint>
#include <string_view>

namespace Norvane {

class NorvaneGui;

// mode 1 (flag 1) or 2, the mode that also takes plain-text commands (flag
// 0). The dialog built here serves both the same way. 0 when it ended with
// OK, else 0x8010006E.
[[nodiscard]] int32_t RunExplorerRemoteManager(NorvaneGui& gui, std::string_view host, int32_t port, int mode,
                                               int flag);

}  // namespace Norvane
