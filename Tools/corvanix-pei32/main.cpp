// The 32-bit half of the native engine: runs one PEI phase with the PEI modules as host shared
// objects and answers with the trace events as they happen, then the board state, the tokens and
// what the caller asked for (the hand-over format of Engine/HandOver.h).
//   corvanix-pei32 --fds REQUEST ANSWER --parent PID [--activity FD]
//                       descriptors it inherits (files without a name); it ends when process PID
//                       ends; FD is the page where the parent reads how the run goes
//   corvanix-pei32 REQUEST.json ANSWER                 files, for running it by hand
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "Board/Board.h"
#include "Core/Json.h"
#include "Core/Signals.h"
#include "Engine/HandOver.h"
#include "Engine/NativePei.h"
#include "Trace/Trace.h"

namespace {

// The whole of `fd` from its start; false with errno.
bool ReadAll(int fd, std::string* text) {
  char buf[65536];
  for (off_t at = 0;;) {
    ssize_t n = ::pread(fd, buf, sizeof buf, at);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    text->append(buf, static_cast<size_t>(n));
    at += n;
  }
}

// A descriptor number as the parent wrote it; -1 when it is not one.
int Descriptor(const char* text) {
  char* end = nullptr;
  const long v = std::strtol(text, &end, 10);
  return end != text && *end == 0 && v >= 0 && v < 1024 ? static_cast<int>(v) : -1;
}

}  // namespace

int main(int argc, char** argv) {
  std::string text;
  std::FILE* out = nullptr;
  std::string answerName;
  if ((argc == 6 || (argc == 8 && std::strcmp(argv[6], "--activity") == 0)) &&
      std::strcmp(argv[1], "--fds") == 0 && std::strcmp(argv[4], "--parent") == 0) {
    const long parent = std::strtol(argv[5], nullptr, 10);
    // Killed with the parent, however it ends: nobody else reads the answer.
    corvanix::EndWithParent(static_cast<pid_t>(parent));
    const int in = Descriptor(argv[2]), answer = Descriptor(argv[3]);
    if (in < 0 || answer < 0 || !ReadAll(in, &text)) {
      std::fprintf(stderr, "corvanix-pei32: cannot read the request from descriptor %s\n", argv[2]);
      return 2;
    }
    ::close(in);
    // Only the progress line reads the page: a run without it is the same run.
    const int activity = argc == 8 ? Descriptor(argv[7]) : -1;
    if (activity >= 0) {
      corvanix::gBoardActivity.UseShared(activity);
      ::close(activity);
    }
    out = ::fdopen(answer, "wb");
    answerName = std::string("descriptor ") + argv[3];
  } else if (argc == 3) {
    const int in = ::open(argv[1], O_RDONLY | O_CLOEXEC);
    if (in < 0 || !ReadAll(in, &text)) {
      std::fprintf(stderr, "corvanix-pei32: cannot read request '%s': %s\n", argv[1], std::strerror(errno));
      return 2;
    }
    ::close(in);
    out = std::fopen(argv[2], "wb");
    answerName = std::string("'") + argv[2] + "'";
  } else {
    std::fprintf(
        stderr,
        "usage: corvanix-pei32 --fds REQUEST ANSWER --parent PID [--activity FD] | REQUEST.json ANSWER\n");
    return 2;
  }
  if (out == nullptr) {
    std::fprintf(stderr, "corvanix-pei32: cannot write answer %s\n", answerName.c_str());
    return 2;
  }
  auto parsed = corvanix::ParseOrderedJson(text, "corvanix-pei32: the request");
  if (!parsed.ok() || !parsed->is_object()) {
    std::fprintf(stderr, "%s\n",
                 parsed.ok() ? "corvanix-pei32: the request is not a JSON object" : parsed.error().c_str());
    return 2;
  }
  const nlohmann::ordered_json& request = *parsed;
  std::setvbuf(out, nullptr, _IOFBF, 1 << 20);
  std::optional<std::vector<std::string>> kinds;
  std::optional<std::pair<uint64_t, std::vector<std::string>>> room;
  try {
    if (request.contains("trace_kinds") && request["trace_kinds"].is_array())
      kinds = request["trace_kinds"].get<std::vector<std::string>>();
    if (request.contains("trace_room"))
      room.emplace(request["trace_room"].at("bytes").get<uint64_t>(),
                   request["trace_room"].at("kinds").get<std::vector<std::string>>());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "corvanix-pei32: bad trace_kinds or trace_room in the request: %s\n", e.what());
    return 2;
  }

  corvanix::Trace trace;
  trace.KeepEvents(false);
  trace.SetStartSeq(request.value("seq", uint64_t{1}));
  corvanix::HandOverWriter writer(out, std::move(kinds));
  if (room) writer.LimitTo(room->first, std::move(room->second));
  trace.AddSink(&writer);
  nlohmann::ordered_json response = corvanix::RunPeiRequest(request, corvanix::NativePeiEngine(), trace);
  auto finished = writer.Finish(trace, response);
  trace.RemoveSink(&writer);
  if (std::fclose(out) != 0 || !finished.ok()) {
    std::fprintf(stderr, "corvanix-pei32: cannot write answer %s%s%s\n", answerName.c_str(),
                 finished.ok() ? "" : ": ", finished.ok() ? "" : finished.error().c_str());
    return 2;
  }
  return 0;
}
