// The windowed program. On this platform a program has no separate console subsystem, so the
// windowed entry receives the same argument vector the console one does.
#include "app/GameMain.h"

int main(int argc, char** argv) { return qv::GameMain(argc, argv, /*windowed=*/true); }
