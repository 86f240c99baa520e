// Which FAT driver serves the drive folders here: the kernel's vfat where
// the kernel has it (in /proc/filesystems, or as a module to load), as on
// every desktop Debian; else the userspace fusefat, which stores names of
// ASCII characters only.
#pragma once

namespace Norvane {

bool KernelHasVfat();

}  // namespace Norvane
