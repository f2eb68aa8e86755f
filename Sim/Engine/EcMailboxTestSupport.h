// Test support for modules that carry the EC mailbox transport: the port accesses a module made,
// the sequence the transport is expected to make, and a comparison that names the first access
// that differs. Host test code only; no module source includes it.
#pragma once

#include <Uefi/BaseTypes.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "Board/SuperIoEc.h"
#include "Core/EfiGuid.h"
#include "Engine/PeiFixture.h"

namespace corvanix::ectest {

using corvanix::ToGuid;

// One byte-wide port access.
struct Access {
  bool out = false;
  uint16_t port = 0;
  uint8_t value = 0;
  unsigned width = 1;
  bool operator==(const Access&) const = default;
};

inline std::string Describe(const Access& a) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%s 0x%04X = 0x%02X%s", a.out ? "out" : "in ", a.port, a.value,
                a.width == 1 ? "" : " (not byte wide)");
  return buf;
}

// The port accesses credited to `module`, in order.
inline std::vector<Access> PortAccesses(const PeiFixture& f, const std::string& module) {
  std::vector<Access> out;
  for (const auto& e : f.Events("io")) {
    if (e["module"] != module) continue;
    out.push_back({e["dir"] == "out", e["port"].get<uint16_t>(),
                   static_cast<uint8_t>(e["value"].get<uint32_t>()), e["width"].get<unsigned>()});
  }
  return out;
}

// The `ec` events of a run as (dir, reg, value) rows.
struct EcOp {
  bool write = false;
  uint16_t reg = 0;
  uint8_t value = 0;
  bool operator==(const EcOp&) const = default;
};

inline std::string Describe(const EcOp& op) {
  char buf[48];
  std::snprintf(buf, sizeof buf, "%s reg 0x%03X value 0x%02X", op.write ? "write" : "read", op.reg, op.value);
  return buf;
}

inline std::vector<EcOp> EcOps(const PeiFixture& f) {
  std::vector<EcOp> out;
  for (const auto& e : f.Events("ec")) {
    out.push_back({e["dir"] == "write", e["reg"].get<uint16_t>(), e["value"].get<uint8_t>()});
  }
  return out;
}

// Compares two sequences and names the first element that differs, or the first one that is
// missing or extra.
template <class T>
::testing::AssertionResult SameSequence(const char* what, const std::vector<T>& expected,
                                        const std::vector<T>& actual) {
  size_t n = std::min(expected.size(), actual.size());
  for (size_t i = 0; i < n; ++i) {
    if (!(expected[i] == actual[i])) {
      return ::testing::AssertionFailure()
             << what << " " << i << ": expected " << Describe(expected[i]) << ", got " << Describe(actual[i]);
    }
  }
  if (expected.size() != actual.size()) {
    auto f = ::testing::AssertionFailure()
             << what << " count: expected " << expected.size() << ", got " << actual.size() << "; ";
    if (actual.size() > n) {
      f << "first extra " << what << " " << n << ": " << Describe(actual[n]);
    } else {
      f << "first missing " << what << " " << n << ": " << Describe(expected[n]);
    }
    return f;
  }
  return ::testing::AssertionSuccess();
}

// The port accesses the transport is expected to make. Every mailbox access is preceded by the
// eight-access lookup of logical device 0x0A, which reads back `base`.
class ExpectedAccesses {
 public:
  explicit ExpectedAccesses(uint16_t base = SuperIoEc::kDefaultEcBase) : base_(base) {}

  ExpectedAccesses& Lookup() {
    Out(0x2E, 0x55);
    Out(0x2E, 0x07);
    Out(0x2F, 0x0A);
    Out(0x2E, 0x60);
    In(0x2F, static_cast<uint8_t>(base_ >> 8));
    Out(0x2E, 0x61);
    In(0x2F, static_cast<uint8_t>(base_));
    Out(0x2E, 0xAA);
    return *this;
  }
  ExpectedAccesses& Status(uint8_t v) { return Lookup().In(Port(0x6A), v); }
  ExpectedAccesses& DataIn(uint8_t v) { return Lookup().In(Port(0x69), v); }
  ExpectedAccesses& DataOut(uint8_t v) { return Lookup().Out(Port(0x69), v); }
  ExpectedAccesses& AddrHigh(uint8_t v) { return Lookup().Out(Port(0x66), v); }
  ExpectedAccesses& AddrLow(uint8_t v) { return Lookup().Out(Port(0x67), v); }
  ExpectedAccesses& Address(uint16_t reg) {
    return AddrHigh(static_cast<uint8_t>(reg >> 8)).AddrLow(static_cast<uint8_t>(reg));
  }
  // The delay step: port 0x80 read, and the same byte written back.
  ExpectedAccesses& Delay(uint8_t post) { return In(0x80, post).Out(0x80, post); }
  // A whole write on the model EC: drain (one status read when idle, else one data byte),
  // the send-loop test, the request, and the test that ends the loop.
  ExpectedAccesses& ModelWrite(uint16_t reg, uint8_t value, const uint8_t* pending = nullptr,
                               uint8_t post = 0) {
    if (pending != nullptr) Status(1).DataIn(*pending).Delay(post);
    Status(0).Status(0).DataOut(value).Address(reg).Status(1);
    return *this;
  }
  // A whole read on an idle model EC.
  ExpectedAccesses& ModelRead(uint16_t reg, uint8_t value) {
    Status(0).Address(reg).Status(1).DataIn(value).Status(0);
    return *this;
  }

  ExpectedAccesses& In(uint16_t port, uint8_t v) {
    list_.push_back({false, port, v, 1});
    return *this;
  }
  ExpectedAccesses& Out(uint16_t port, uint8_t v) {
    list_.push_back({true, port, v, 1});
    return *this;
  }
  const std::vector<Access>& list() const { return list_; }

 private:
  uint16_t Port(uint16_t offset) const { return static_cast<uint16_t>(base_ + offset); }
  uint16_t base_;
  std::vector<Access> list_;
};

}  // namespace corvanix::ectest
