// plugwatch: the qxVKT device service.
#include "service.h"

int main(int argc, char** argv) { return devsvc::RunServiceProgram(argc, argv); }
