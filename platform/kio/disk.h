// The disks of the host as the kernel names them:
// "\Device\HarddiskN\PartitionM", M = 0 for the whole disk. A disk is a
// block device or, where none can be made, a disk image file; its
// partitions are read from the disk's own MBR or GPT (primary MBR entries
// in table order, GPT entries in array order), so a loop device needs no
// partition scan.
//
// The table is this process's: SetDisk entries, else (LoadHostDisks) the
// whole disks of /sys/block that stand for hardware, in name order.
// Every open is made with the requester's rights.
#pragma once
#include <string>

namespace Norvane::kio {

void SetDisk(int number, std::string path);
// Forgets every disk and deletes their device objects (none may be open).
void ClearDisks();
void LoadHostDisks();

}  // namespace Norvane::kio
