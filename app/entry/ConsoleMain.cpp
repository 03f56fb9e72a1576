/*
 * Starts GameMain without a windowed argument, leaving that to its default.
 */
#include "app/GameMain.h"

int main(int argc, char** argv) { return qv::GameMain(argc, argv); }
