// The 32-bit half of the native engine: runs one PEI phase with the PEI modules as host shared
// objects and answers with the trace events as they happen, then the board state, the tokens and
// what the caller asked for (the hand-over format of Engine/HandOver.h).
//   corvanix-pei32 REQUEST.json ANSWER
#include <cstdio>
#include <fstream>
#include <optional>

#include <nlohmann/json.hpp>

#include "Engine/HandOver.h"
#include "Engine/NativePei.h"
#include "Trace/Trace.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: corvanix-pei32 REQUEST.json ANSWER\n");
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
  std::FILE* out = std::fopen(argv[2], "wb");
  if (out == nullptr) {
    std::fprintf(stderr, "corvanix-pei32: cannot write answer '%s'\n", argv[2]);
    return 2;
  }
  std::setvbuf(out, nullptr, _IOFBF, 1 << 20);
  std::optional<std::vector<std::string>> kinds;
  try {
    if (request.contains("trace_kinds") && request["trace_kinds"].is_array())
      kinds = request["trace_kinds"].get<std::vector<std::string>>();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "corvanix-pei32: bad trace_kinds in the request: %s\n", e.what());
    return 2;
  }

  corvanix::Trace trace;
  trace.KeepEvents(false);
  trace.SetStartSeq(request.value("seq", uint64_t{1}));
  corvanix::HandOverWriter writer(out, std::move(kinds));
  trace.AddSink(&writer);
  nlohmann::ordered_json response = corvanix::RunPeiRequest(request, corvanix::NativePeiEngine(), trace);
  auto finished = writer.Finish(trace, response);
  trace.RemoveSink(&writer);
  if (std::fclose(out) != 0 || !finished.ok()) {
    std::fprintf(stderr, "corvanix-pei32: cannot write answer '%s'%s%s\n", argv[2], finished.ok() ? "" : ": ",
                 finished.ok() ? "" : finished.error().c_str());
    return 2;
  }
  return 0;
}
