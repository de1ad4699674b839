// Exits with the Windows version class that the program sees.
#include "service_clients.h"

int main() { return GetOsVersionClass(); }
