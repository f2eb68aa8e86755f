// The 32-bit half of the native engine: runs one PEI phase with the PEI modules as host shared
// objects and answers with the board state, the trace events and what the caller asked for.
//   corvanix-pei32 REQUEST.json RESPONSE.json
#include <cstdio>
#include <fstream>

#include <nlohmann/json.hpp>

#include "Engine/NativePei.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: corvanix-pei32 REQUEST.json RESPONSE.json\n");
    return 2;
  }
  nlohmann::ordered_json request;
  try {
    std::ifstream in(argv[1]);
    in >> request;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "corvanix-pei32: cannot read request '%s': %s\n", argv[1], e.what());
    return 2;
  }
  nlohmann::ordered_json response = corvanix::RunPeiRequest(request, corvanix::NativePeiEngine());
  std::ofstream out(argv[2]);
  out << response.dump() << "\n";
  if (!out) {
    std::fprintf(stderr, "corvanix-pei32: cannot write response '%s'\n", argv[2]);
    return 2;
  }
  return 0;
}
