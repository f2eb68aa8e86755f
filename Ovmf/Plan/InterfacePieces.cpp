#include "InterfacePieces.h"

#include "Core/Machine.h"

namespace corvanix {
namespace {

constexpr unsigned kPointerSize = 8;
// A count or string read from memory is believed up to these bounds.
constexpr uint64_t kMaxRows = 65536;
constexpr uint32_t kMaxString = 4096;

// A pointer field of a record: where it lies (from the start of the piece) and the record it
// belongs to, for a count that another field of that record gives.
struct PointerSlot {
  uint32_t offset;
  const LAYOUT_FIELD* field;
  const LAYOUT* record;
  uint64_t recordAddress;
};

void CollectPointers(const LAYOUT& layout, uint64_t address, uint32_t base, std::vector<PointerSlot>& out) {
  uint32_t at = base;
  for (uint16_t i = 0; i < layout.FieldCount; ++i) {
    const LAYOUT_FIELD& f = layout.Fields[i];
    const uint32_t element = static_cast<uint32_t>(LayoutElementSize(f, kPointerSize));
    if (f.Kind == LAYOUT_STRUCT) {
      for (uint16_t k = 0; k < f.Count; ++k)
        CollectPointers(*f.Nested, address + (at - base) + k * element, at + k * element, out);
    } else if (f.Kind == LAYOUT_POINTER) {
      out.push_back({at, &f, &layout, address});
    }
    at += element * f.Count;
  }
}

uint64_t ReadNumber(Machine& m, uint64_t address, size_t size) {
  uint64_t v = 0;
  for (size_t i = size; i-- > 0;) v = (v << 8) | m.Read8(address + i);
  return v;
}

// The number in field `name` of the record of `layout` at `address`.
Result<uint64_t> FieldNumber(Machine& m, const LAYOUT& layout, uint64_t address, const std::string& name) {
  const uint16_t index = LayoutFind(layout, name.c_str());
  if (index == layout.FieldCount || layout.Fields[index].Kind != LAYOUT_UINT)
    return Fail(std::string(layout.Name) + " has no number " + name);
  const LAYOUT_FIELD& f = layout.Fields[index];
  return ReadNumber(m, address + LayoutOffset(layout, index, kPointerSize),
                    LayoutElementSize(f, kPointerSize));
}

// How many rows a pointer leads to: its fixed count, the count a field gives ("RowCount", or
// "Header.LocationCount" through another pointer of the record), or up to the first zero row.
Result<uint64_t> RowCount(Machine& m, const PointerSlot& slot, uint64_t target, uint32_t rowSize) {
  const LAYOUT_FIELD& f = *slot.field;
  if (f.Target == LAYOUT_TO_ROWS_UNTIL_ZERO) {
    for (uint64_t n = 0; n < f.RowCount; ++n) {
      bool zero = true;
      for (uint32_t b = 0; b < rowSize && zero; ++b) zero = m.Read8(target + n * rowSize + b) == 0;
      if (zero) return n + 1;
    }
    return Fail(std::string(f.Name) + ": no closing zero row in the first " + std::to_string(f.RowCount));
  }
  if (f.CountField == nullptr) return uint64_t{f.RowCount};
  const std::string count = f.CountField;
  const size_t dot = count.find('.');
  if (dot == std::string::npos) return FieldNumber(m, *slot.record, slot.recordAddress, count);
  const LAYOUT& record = *slot.record;
  const uint16_t through = LayoutFindPrefix(record, count.c_str(), dot);
  if (through == record.FieldCount || record.Fields[through].Nested == nullptr)
    return Fail(std::string(f.Name) + ": its count " + count + " is not reached through a pointer");
  const uint64_t header = m.Read64(slot.recordAddress + LayoutOffset(record, through, kPointerSize));
  if (header == 0) return Fail(std::string(f.Name) + ": its count " + count + " lies behind a NULL pointer");
  return FieldNumber(m, *record.Fields[through].Nested, header, count.substr(dot + 1));
}

struct Walk {
  Machine& m;
  std::vector<InterfacePieceText>& out;

  Result<void> Piece(const std::vector<uint32_t>& path, uint64_t address, uint32_t length,
                     const std::vector<PointerSlot>& slots) {
    InterfacePieceText piece{path, length, {}};
    for (const PointerSlot& s : slots) piece.pointers.push_back(s.offset);
    out.push_back(piece);
    for (const PointerSlot& s : slots) {
      const LAYOUT_FIELD& f = *s.field;
      const uint64_t target = m.Read64(address + s.offset);
      if (target == 0 || f.Target == LAYOUT_TO_CODE) continue;
      std::vector<uint32_t> to = path;
      to.push_back(s.offset);
      if (f.Target == LAYOUT_TO_ASCIIZ || f.Target == LAYOUT_TO_TEXT16Z) {
        const uint32_t unit = f.Target == LAYOUT_TO_TEXT16Z ? 2 : 1;
        uint32_t n = 0;
        while (ReadNumber(m, target + n, unit) != 0) {
          n += unit;
          if (n > kMaxString) return Fail(std::string(f.Name) + ": no terminator in the first 4096 bytes");
        }
        out.push_back({to, n + unit, {}});
        continue;
      }
      const uint32_t rowSize = static_cast<uint32_t>(LayoutSize(*f.Nested, kPointerSize));
      auto rows = RowCount(m, s, target, rowSize);
      if (!rows.ok()) return Fail(rows.error());
      if (*rows > kMaxRows) return Fail(std::string(f.Name) + ": " + std::to_string(*rows) + " rows");
      std::vector<PointerSlot> inRows;
      for (uint64_t r = 0; r < *rows; ++r)
        CollectPointers(*f.Nested, target + r * rowSize, static_cast<uint32_t>(r * rowSize), inRows);
      auto done = Piece(to, target, static_cast<uint32_t>(*rows * rowSize), inRows);
      if (!done.ok()) return done;
    }
    return Ok{};
  }
};

}  // namespace

Result<std::vector<InterfacePieceText>> InterfacePieces(const std::string& name, const LAYOUT& layout,
                                                        Machine& m, uint64_t interface) {
  std::vector<InterfacePieceText> pieces;
  if (layout.FieldCount == 0) return pieces;
  if (interface == 0) return Fail(name + " is installed with a NULL interface, but its layout has fields");
  std::vector<PointerSlot> slots;
  CollectPointers(layout, interface, 0, slots);
  Walk walk{m, pieces};
  auto done = walk.Piece({}, interface, static_cast<uint32_t>(LayoutSize(layout, kPointerSize)), slots);
  if (!done.ok()) return Fail(name + ": " + done.error());
  return pieces;
}

}  // namespace corvanix
