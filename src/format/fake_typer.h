#pragma once

// Moved to tests/support; this forward goes once every test includes it from there.
#include "support/fake_typer.h"
