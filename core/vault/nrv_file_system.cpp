#include "core/vault/nrv_file_system.h"
