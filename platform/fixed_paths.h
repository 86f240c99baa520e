// Code that runs inside privileged programs a user partly controls (the
// sign-in module inside su, sudo, polkit and the greeters) must not let the
// environment move the files it trusts. After UseFixedSystemPaths the
// settings file and the machine hive are read from their fixed places,
// whatever NORVANE_SETTINGS and NORVANE_REGISTRY_ROOT say.
#pragma once

namespace Norvane {

void UseFixedSystemPaths() noexcept;
bool FixedSystemPaths() noexcept;

}  // namespace Norvane
