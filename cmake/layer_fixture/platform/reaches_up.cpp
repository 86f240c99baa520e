// The platform layer reaching into the token library: the check must fail.
#include "core/token/card/token_card.h"
