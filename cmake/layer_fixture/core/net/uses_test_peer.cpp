// The server client using a test peer outside its tests: the check must fail.
#include "testing/server-sim/server_sim.h"
