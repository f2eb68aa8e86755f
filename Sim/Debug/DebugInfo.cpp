/*
 * Reads the DWARF data of a side file and answers which source line and which function lie at an
 * RVA. Parse first compares the section tables of image and side file, then lets DwarfParser walk
 * the units: Units reads each header, Dies collects the functions and calls Lines for the unit's
 * line program, and Finish resolves names and sorts. The parser writes into the DebugInfo it was
 * given, and LineAt and FunctionAt depend on the order Finish leaves. Input errors travel up as
 * false or as a failed Result.
 */
#include "Debug/DebugInfo.h"

#include <algorithm>
#include <cstring>
#include <map>

#include "Core/Files.h"
#include "Image/PeImage.h"

namespace corvanix {

namespace {

// A bounded little-endian reader: reading past the end sets `bad` and yields zeros.
struct Reader {
  std::span<const uint8_t> data;
  size_t at = 0;
  bool bad = false;

  // The position is compared before the subtraction, so neither a position past the end nor a huge
  // n can wrap. Once bad is set no read succeeds, which lets callers do several reads and test bad
  // once at the end.
  bool Has(size_t n) const { return !bad && at <= data.size() && n <= data.size() - at; }
  // n must be at most 8, the width of the result. A failed read leaves the position where it was.
  uint64_t Uint(size_t n) {
    if (!Has(n)) {
      bad = true;
      return 0;
    }
    uint64_t v = 0;
    for (size_t i = 0; i < n; ++i) v |= uint64_t{data[at + i]} << (8 * i);
    at += n;
    return v;
  }
  // Seven bits per byte, lowest group first, until a byte without the top bit: 0x80 0x01 gives 0 +
  // (1 << 7) = 128. Groups beyond 64 bits are consumed but dropped, since shifting by 64 or more
  // is undefined.
  uint64_t Uleb() {
    uint64_t v = 0;
    for (unsigned shift = 0;; shift += 7) {
      const uint64_t b = Uint(1);
      if (bad) return 0;
      if (shift < 64) v |= (b & 0x7F) << shift;
      if ((b & 0x80) == 0) return v;
    }
  }
  int64_t Sleb() {
    uint64_t v = 0;
    unsigned shift = 0;
    uint64_t b = 0;
    do {
      b = Uint(1);
      if (bad) return 0;
      if (shift < 64) v |= (b & 0x7F) << shift;
      shift += 7;
    } while ((b & 0x80) != 0);
    // Bit 0x40 of the last byte is the sign and is copied into the bits above. The single byte
    // 0x7F gives v = 0x7F and shift = 7, and filling from bit 7 up makes it -1.
    if (shift < 64 && (b & 0x40) != 0) v |= ~uint64_t{0} << shift;
    return static_cast<int64_t>(v);
  }
  std::string Cstr() {
    std::string s;
    while (Has(1) && data[at] != 0) s.push_back(static_cast<char>(data[at++]));
    // The loop ends at a zero byte or at the end of the data; only the first is a valid string.
    if (!Has(1)) {
      bad = true;
      return "";
    }
    ++at;
    return s;
  }
  void Skip(uint64_t n) {
    if (!Has(n)) {
      bad = true;
      return;
    }
    at += n;
  }
};

// bytes is a view into the file's buffer and lives no longer than it does. It can be shorter than
// size, when part of the section has no bytes in the file.
struct NamedSection {
  std::string name;
  uint32_t rva = 0, size = 0;
  std::span<const uint8_t> bytes;
};

struct SectionTable {
  uint64_t imageBase = 0;
  uint64_t entry = 0;        // AddressOfEntryPoint
  std::vector<NamedSection> sections;
};

// The section table of a PE file with full section names (a long name is "/N", the offset of the
// name in the COFF string table). Only the table is read: nothing here loads the file.
Result<SectionTable> ReadSectionTable(std::span<const uint8_t> file, const std::string& origin) {
  Reader r{file};
  // The four bytes at 0x3C hold the file offset of the PE signature. The COFF header follows the
  // signature, and the optional header starts 20 bytes after that.
  r.at = 0x3C;
  const uint64_t pe = r.Uint(4);
  r.at = pe;
  if (r.Uint(4) != 0x4550) return Fail(origin + ": no PE signature");
  const size_t coff = r.at;
  r.at = coff + 2;
  const uint64_t count = r.Uint(2);
  r.at = coff + 8;
  const uint64_t symbols = r.Uint(4);
  const uint64_t symbolCount = r.Uint(4);
  const uint64_t optionalSize = r.Uint(2);
  const size_t optional = coff + 20;
  r.at = optional;
  const uint64_t magic = r.Uint(2);
  SectionTable out;
  r.at = optional + 16;
  out.entry = r.Uint(4);
  // PE32 has a 4-byte image base at offset 28, PE32+ an 8-byte one at offset 24. The entry point
  // sits at offset 16 in both, so it is read before the choice.
  if (magic == 0x10B) {
    r.at = optional + 28;
    out.imageBase = r.Uint(4);
  } else if (magic == 0x20B) {
    r.at = optional + 24;
    out.imageBase = r.Uint(8);
  } else {
    return Fail(origin + ": unknown optional header magic");
  }
  // The count is bounded before the loop, so a damaged header cannot make it run long.
  if (r.bad || count > kPeMaxSections) return Fail(origin + ": truncated or malformed PE headers");
  // The string table follows the symbol table directly, and a symbol record takes 18 bytes.
  const uint64_t strings = symbols + 18 * symbolCount;
  for (uint64_t i = 0; i < count; ++i) {
    Reader h{file};
    h.at = optional + optionalSize + 40 * i;
    NamedSection n;
    for (int c = 0; c < 8; ++c) {
      const char ch = static_cast<char>(h.Uint(1));
      // The size equals c only while no zero byte has been seen, so the name ends at the first
      // zero, yet all eight bytes are consumed and the next field is read from the right place.
      if (ch != 0 && n.name.size() == static_cast<size_t>(c)) n.name.push_back(ch);
    }
    const uint64_t virtualSize = h.Uint(4);
    n.rva = static_cast<uint32_t>(h.Uint(4));
    const uint64_t rawSize = h.Uint(4), rawOffset = h.Uint(4);
    if (h.bad) return Fail(origin + ": truncated section table");
    n.size = static_cast<uint32_t>(virtualSize != 0 ? virtualSize : rawSize);
    if (n.name.size() > 1 && n.name[0] == '/' && symbols != 0) {
      uint64_t offset = 0;
      // A character that is no digit, or a value grown too large, turns offset into ~0, which
      // fails the bound on the next turn and so stays ~0. "/29" gives 2, then 29.
      for (char c : n.name.substr(1)) offset = c >= '0' && c <= '9' && offset < (1u << 30) ? offset * 10 + uint64_t(c - '0') : ~0ull;
      if (offset == ~0ull) return Fail(origin + ": bad section name " + n.name);
      Reader names{file};
      names.at = strings + offset;
      n.name = names.Cstr();
      if (names.bad) return Fail(origin + ": a section name lies outside the file");
    }
    // Raw data is padded to the file alignment; the padding is cut off here. A virtual size of
    // 0x1234 with 0x1400 raw bytes leaves 0x1234 bytes to compare and parse.
    const uint64_t raw = std::min(rawSize, virtualSize != 0 ? virtualSize : rawSize);
    if (raw != 0) {
      if (rawOffset > file.size() || raw > file.size() - rawOffset)
        return Fail(origin + ": section " + n.name + " lies outside the file");
      n.bytes = file.subspan(rawOffset, raw);
    }
    out.sections.push_back(std::move(n));
  }
  return out;
}

constexpr uint16_t kTagCompileUnit = 0x11, kTagSubprogram = 0x2E, kTagInlined = 0x1D;
constexpr uint16_t kAtName = 0x03, kAtLowPc = 0x11, kAtHighPc = 0x12, kAtStmtList = 0x10, kAtCompDir = 0x1B,
                   kAtAbstractOrigin = 0x31, kAtSpecification = 0x47, kAtRanges = 0x55;
constexpr uint16_t kFormAddr = 0x01, kFormString = 0x08, kFormStrp = 0x0E, kFormImplicitConst = 0x21;

// The shape of a DIE: its tag, whether children follow, and the form of each attribute. A DIE in
// .debug_info holds just the code of its abbreviation and the attribute values.
struct Abbrev {
  uint64_t tag = 0;
  bool children = false;
  struct Attr {
    uint64_t at, form;
    // The value itself for the implicit_const form, which takes no bytes in .debug_info; 0 for
    // other forms.
    int64_t implicit;
  };
  std::vector<Attr> attrs;
};

// The value of an attribute: a number (address, constant, reference, offset) or a string.
struct Value {
  uint64_t number = 0;
  std::string text;
  bool isText = false;
};

}  // namespace

// Parses one side file. The section views and base must be set before Units, and the result's
// sections_ must be filled as well, because Lines and Finish ask ImageRva which addresses belong
// to the image. Finish comes last, once, after Units has succeeded.
struct DwarfParser {
  explicit DwarfParser(DebugInfo& result) : out(result) {}
  std::span<const uint8_t> info, abbrev, line, str, ranges;
  uint64_t base = 0;  // the side file's image base: DWARF addresses are absolute
  DebugInfo& out;
  std::string error;

  // DIEs of functions by offset in .debug_info, for names reached through an origin.
  struct Die {
    std::string name;
    // Offset of the DIE to take the name from; ~0 when there is none.
    uint64_t origin = ~0ull;
  };
  // Shared by all units and keyed from the start of the section, so a reference into another unit
  // can be followed.
  std::map<uint64_t, Die> dies;
  // A function with code whose name is still to be resolved. depth counts the function DIEs around
  // it: 0 for a function of its own, 1 for a call inlined into it.
  struct Pending {
    uint64_t die;
    std::vector<std::pair<uint64_t, uint64_t>> ranges;  // absolute addresses
    unsigned depth;
  };
  std::vector<Pending> pending;

  // Reads one value and leaves the reader at the next. Values carry no length of their own, so
  // even attributes nobody uses must be decoded, and an unknown form has to fail because the next
  // value could not be found. References within a unit become section offsets by adding unit;
  // blocks are skipped and leave v empty.
  bool Form(Reader& r, uint64_t form, int64_t implicit, unsigned addrSize, uint64_t unit, Value& v) {
    switch (form) {
      case kFormAddr: v.number = r.Uint(addrSize); break;
      case 0x03: r.Skip(r.Uint(2)); break;                    // block2
      case 0x04: r.Skip(r.Uint(4)); break;                    // block4
      case 0x05: v.number = r.Uint(2); break;                 // data2
      case 0x06: v.number = r.Uint(4); break;                 // data4
      case 0x07: v.number = r.Uint(8); break;                 // data8
      case kFormString: v.text = r.Cstr(); v.isText = true; break;
      case 0x09: r.Skip(r.Uleb()); break;                     // block
      case 0x0A: r.Skip(r.Uint(1)); break;                    // block1
      case 0x0B: v.number = r.Uint(1); break;                 // data1
      case 0x0C: v.number = r.Uint(1); break;                 // flag
      case 0x0D: v.number = static_cast<uint64_t>(r.Sleb()); break;
      case kFormStrp: {
        Reader s{str};
        s.at = r.Uint(4);
        v.text = s.Cstr();
        v.isText = true;
        if (s.bad) return false;
        break;
      }
      case 0x0F: v.number = r.Uleb(); break;                  // udata
      case 0x10: v.number = r.Uint(4); break;                 // ref_addr (from the section start)
      case 0x11: v.number = unit + r.Uint(1); break;          // ref1
      case 0x12: v.number = unit + r.Uint(2); break;          // ref2
      case 0x13: v.number = unit + r.Uint(4); break;          // ref4
      case 0x14: v.number = unit + r.Uint(8); break;          // ref8
      case 0x15: v.number = unit + r.Uleb(); break;           // ref_udata
      case 0x16: return Form(r, r.Uleb(), implicit, addrSize, unit, v);  // indirect
      case 0x17: v.number = r.Uint(4); break;                 // sec_offset
      case 0x18: r.Skip(r.Uleb()); break;                     // exprloc
      case 0x19: v.number = 1; break;                         // flag_present
      case 0x20: v.number = r.Uint(8); break;                 // ref_sig8
      case kFormImplicitConst: v.number = static_cast<uint64_t>(implicit); break;
      default: return false;
    }
    return !r.bad;
  }

  // Reads the table at offset into a map by code. Code 0 ends the table and a pair of zeros ends
  // one attribute list; a table cut off before its end is a failure.
  bool Abbrevs(uint64_t offset, std::map<uint64_t, Abbrev>& table) {
    Reader r{abbrev};
    r.at = offset;
    for (;;) {
      const uint64_t code = r.Uleb();
      if (r.bad) return false;
      if (code == 0) return true;
      Abbrev a;
      a.tag = r.Uleb();
      a.children = r.Uint(1) != 0;
      for (;;) {
        const uint64_t at = r.Uleb(), form = r.Uleb();
        if (r.bad) return false;
        if (at == 0 && form == 0) break;
        // The extra number is in the table for this form alone; reading it for another would shift
        // all that follows.
        a.attrs.push_back({at, form, form == kFormImplicitConst ? r.Sleb() : 0});
      }
      table[code] = std::move(a);
    }
  }

  // Pairs are offsets from unitBase until an entry whose first half is all ones sets a new base.
  // With base 0x401000 the pair (0x10, 0x20) gives 0x401010 to 0x401020. A pair of zeros ends the
  // list; a list cut off by the section's end yields the pairs read so far.
  std::vector<std::pair<uint64_t, uint64_t>> Ranges(uint64_t offset, uint64_t unitBase, unsigned addrSize) {
    std::vector<std::pair<uint64_t, uint64_t>> out;
    Reader r{ranges};
    r.at = offset;
    const uint64_t allOnes = addrSize == 8 ? ~0ull : 0xFFFFFFFFull;
    while (!r.bad) {
      const uint64_t a = r.Uint(addrSize), b = r.Uint(addrSize);
      if (r.bad || (a == 0 && b == 0)) break;
      if (a == allOnes) {
        unitBase = b;
        continue;
      }
      out.push_back({unitBase + a, unitBase + b});
    }
    return out;
  }

  bool Units() {
    Reader r{info};
    while (r.Has(1)) {
      const uint64_t unit = r.at;
      const uint64_t length = r.Uint(4);
      if (length >= 0xFFFFFFF0) return Bad("64-bit DWARF is not read");
      // The length does not count its own four bytes, so the end is measured from the position
      // after it.
      const size_t end = r.at + length;
      const uint64_t version = r.Uint(2);
      uint64_t abbrevOffset = 0;
      unsigned addrSize = 0;
      // Version 5 puts a unit type first and swaps the address size and the abbreviation offset.
      if (version == 5) {
        r.Uint(1);  // unit type
        addrSize = static_cast<unsigned>(r.Uint(1));
        abbrevOffset = r.Uint(4);
      } else if (version >= 2 && version <= 4) {
        abbrevOffset = r.Uint(4);
        addrSize = static_cast<unsigned>(r.Uint(1));
      } else {
        return Bad("DWARF version " + std::to_string(version) + " is not read");
      }
      if (r.bad || end > info.size() || (addrSize != 4 && addrSize != 8)) return Bad("bad unit header");
      std::map<uint64_t, Abbrev> table;
      if (!Abbrevs(abbrevOffset, table)) return Bad("bad abbreviations");
      if (!Dies(r, end, unit, addrSize, table)) return false;
      // The next unit starts where the length says, wherever the DIE walk stopped.
      r.at = end;
    }
    return !r.bad;
  }

  // The DIE tree is stored flat: a DIE with children is followed by them, and code 0 closes the
  // list. stack follows that nesting, so a tag is pushed after its own DIE is handled and does not
  // count toward its own depth.
  bool Dies(Reader& r, size_t end, uint64_t unit, unsigned addrSize, const std::map<uint64_t, Abbrev>& table) {
    std::vector<uint16_t> stack;  // tags of the open DIEs with children
    uint64_t unitLow = 0;
    while (r.at < end && !r.bad) {
      const uint64_t offset = r.at;
      const uint64_t code = r.Uleb();
      if (code == 0) {
        if (!stack.empty()) stack.pop_back();
        continue;
      }
      auto a = table.find(code);
      if (a == table.end()) return Bad("unknown abbreviation");
      Die die;
      // ~0 marks an attribute that is absent, since 0 is a valid section offset.
      uint64_t low = 0, high = 0, rangesAt = ~0ull, stmtList = ~0ull;
      bool hasLow = false, hasHigh = false, highIsAddr = false;
      std::string compDir;
      for (const Abbrev::Attr& at : a->second.attrs) {
        Value v;
        if (!Form(r, at.form, at.implicit, addrSize, unit, v)) return Bad("unreadable attribute form");
        switch (at.at) {
          case kAtName: if (v.isText) die.name = v.text; break;
          case kAtLowPc: low = v.number; hasLow = true; break;
          // The end is an address in the address form and otherwise a length from low: low
          // 0x401000 with the constant 0x40 ends at 0x401040.
          case kAtHighPc: high = v.number; hasHigh = true; highIsAddr = at.form == kFormAddr; break;
          case kAtRanges: rangesAt = v.number; break;
          case kAtAbstractOrigin:
          case kAtSpecification: die.origin = v.number; break;
          case kAtStmtList: stmtList = v.number; break;
          case kAtCompDir: if (v.isText) compDir = v.text; break;
          default: break;
        }
      }
      const uint64_t tag = a->second.tag;
      unsigned depth = 0;
      // Lexical blocks and other tags on the stack do not count, so a call inlined into an inlined
      // call has depth 2 however many blocks lie between.
      for (uint16_t t : stack) depth += t == kTagSubprogram || t == kTagInlined;
      if (tag == kTagCompileUnit) {
        // The unit's DIE precedes its functions, so the base for their range lists is known when
        // they need it.
        unitLow = hasLow ? low : 0;
        if (stmtList != ~0ull && !Lines(stmtList, compDir)) return false;
      } else if (tag == kTagSubprogram || tag == kTagInlined) {
        std::vector<std::pair<uint64_t, uint64_t>> rs;
        if (hasLow && hasHigh) rs.push_back({low, highIsAddr ? high : low + high});
        // A range list replaces the low and high pair, as the code may lie in several pieces.
        if (rangesAt != ~0ull) rs = Ranges(rangesAt, unitLow, addrSize);
        if (!rs.empty()) pending.push_back({offset, std::move(rs), depth});
        // Functions without code are kept as well: an inlined call often has no name of its own
        // and points to such a DIE.
        dies[offset] = std::move(die);
      }
      if (a->second.children) stack.push_back(static_cast<uint16_t>(tag));
    }
    return !r.bad;
  }

  // Follows origins until a DIE has a name, for example from an inlined call to its abstract
  // function and on to a declaration. The limit of 8 steps ends a chain that loops; an unresolved
  // name is empty.
  std::string NameOf(uint64_t die) const {
    for (int hops = 0; hops < 8; ++hops) {
      auto it = dies.find(die);
      if (it == dies.end()) return "";
      if (!it->second.name.empty()) return it->second.name;
      die = it->second.origin;
    }
    return "";
  }

  // Runs one line number program. The header gives the directory and file tables and the opcode
  // parameters, the program then emits rows of address, file and line, and the loop at the end
  // turns neighbouring rows into address ranges in out.rows_.
  bool Lines(uint64_t offset, const std::string& compDir) {
    Reader r{line};
    r.at = offset;
    const uint64_t length = r.Uint(4);
    if (length >= 0xFFFFFFF0) return Bad("64-bit line table");
    const size_t end = r.at + length;
    const uint64_t version = r.Uint(2);
    if (version < 2 || version > 4) return Bad("line table version " + std::to_string(version) + " is not read");
    const uint64_t headerLength = r.Uint(4);
    const size_t program = r.at + headerLength;
    const uint64_t minInst = r.Uint(1);
    if (version >= 4) r.Uint(1);  // maximum operations per instruction
    const bool defaultStmt = r.Uint(1) != 0;
    const int64_t lineBase = static_cast<int8_t>(r.Uint(1));
    const uint64_t lineRange = r.Uint(1);
    const uint64_t opcodeBase = r.Uint(1);
    // lineRange is a divisor below, and opcodeBase - 1 is the number of opcode lengths that
    // follow, so neither may be zero.
    if (r.bad || lineRange == 0 || opcodeBase == 0 || end > line.size()) return Bad("bad line table header");
    std::vector<uint64_t> opLengths(opcodeBase, 0);
    for (uint64_t i = 1; i < opcodeBase; ++i) opLengths[i] = r.Uint(1);
    // Directory 0 is the compilation directory and files count from 1, so each list gets its entry
    // 0 before the table is read.
    std::vector<std::string> dirs{compDir};
    for (std::string d = r.Cstr(); !r.bad && !d.empty(); d = r.Cstr()) dirs.push_back(d);
    std::vector<std::string> files{""};
    // Used for the header's table and for files the program defines itself. The two numbers after
    // the directory, time and length, are read only to get past them.
    auto addFile = [&](Reader& f) {
      std::string name = f.Cstr();
      const uint64_t dir = f.Uleb();
      f.Uleb();
      f.Uleb();
      if (!name.empty() && name[0] != '/' && dir < dirs.size() && !dirs[dir].empty()) name = dirs[dir] + "/" + name;
      files.push_back(name);
    };
    while (!r.bad && r.Has(1) && r.data[r.at] != 0) addFile(r);
    if (r.bad || program > end) return Bad("bad line table header");
    // The start comes from the header length, so header fields unknown to this reader are passed
    // over.
    r.at = program;

    struct Row {
      uint64_t addr;
      uint64_t file;
      uint64_t line;
      bool stmt, endSeq;
    };
    std::vector<Row> rows;
    uint64_t addr = 0, file = 1, lineNo = 1;
    bool stmt = defaultStmt;
    auto emit = [&](bool endSeq) { rows.push_back({addr, file, lineNo, stmt, endSeq}); };
    // A new sequence starts from the same state as the program itself.
    auto reset = [&] {
      addr = 0;
      file = 1;
      lineNo = 1;
      stmt = defaultStmt;
    };
    while (r.at < end && !r.bad) {
      const uint64_t op = r.Uint(1);
      if (op >= opcodeBase) {
        const uint64_t adj = op - opcodeBase;
        // A special opcode moves address and line together and emits a row. With opcodeBase 13,
        // lineBase -5, lineRange 14 and minInst 1, opcode 75 has adj 62: the address grows by 62 /
        // 14 = 4 and the line by -5 + 62 % 14 = 1.
        addr += (adj / lineRange) * minInst;
        lineNo = static_cast<uint64_t>(static_cast<int64_t>(lineNo) + lineBase + static_cast<int64_t>(adj % lineRange));
        emit(false);
        continue;
      }
      switch (op) {
        case 0: {
          const uint64_t len = r.Uleb();
          // Taken before the operands are read, so an extended opcode not handled here is skipped
          // whole.
          const size_t next = r.at + len;
          const uint64_t sub = len == 0 ? 0 : r.Uint(1);
          if (sub == 1) {
            emit(true);
            reset();
          } else if (sub == 2) {
            // The operand fills what the length leaves after the opcode byte: a length of 9 means
            // an 8-byte address. More than 8 bytes would not fit Uint.
            addr = r.Uint(len - 1 <= 8 ? len - 1 : 8);
          } else if (sub == 3) {
            addFile(r);
          }
          r.at = next;
          break;
        }
        case 1: emit(false); break;
        case 2: addr += r.Uleb() * minInst; break;
        case 3: lineNo = static_cast<uint64_t>(static_cast<int64_t>(lineNo) + r.Sleb()); break;
        case 4: file = r.Uleb(); break;
        case 5: r.Uleb(); break;
        case 6: stmt = !stmt; break;
        case 7: break;
        // Advances the address as special opcode 255 would, but leaves the line alone and emits no
        // row.
        case 8: addr += ((255 - opcodeBase) / lineRange) * minInst; break;
        // Unlike the other advances, this operand is not multiplied by minInst.
        case 9: addr += r.Uint(2); break;
        case 10:
        case 11: break;
        default:
          // Standard opcodes without a case are skipped by the operand count from the header.
          for (uint64_t i = 0; i < opLengths[op]; ++i) r.Uleb();
      }
    }
    if (r.bad) return Bad("truncated line program");
    // A row reaches to the address of the next one, so the last row has no range. Of rows at
    // 0x401000, 0x401000 and 0x401008 the first is empty and dropped, and the second covers 8
    // bytes. An end-of-sequence row only closes the one before it; without that test it would
    // stretch to the next sequence.
    for (size_t i = 0; i + 1 < rows.size(); ++i) {
      const Row& row = rows[i];
      if (row.endSeq || rows[i + 1].addr <= row.addr || row.addr < base || row.line == 0) continue;
      auto first = out.ImageRva(row.addr - base);
      if (!first || row.addr - base > 0xFFFFFFFFull || rows[i + 1].addr - base > 0xFFFFFFFFull) continue;
      const uint32_t last = *first + static_cast<uint32_t>(rows[i + 1].addr - row.addr);
      out.rows_.push_back({*first, last,
                           {row.file < files.size() ? files[row.file] : "", static_cast<uint32_t>(row.line)},
                           row.stmt});
    }
    return true;
  }

  // Keeps the first message, which is the one nearest the cause, and returns false so that a
  // caller can report and leave in one statement.
  bool Bad(const std::string& what) {
    if (error.empty()) error = what;
    return false;
  }

  void Finish() {
    for (const Pending& p : pending) {
      // Names wait until now because an origin may point to a DIE further on in the section.
      const std::string name = NameOf(p.die);
      for (auto [a, b] : p.ranges) {
        if (a < base || b <= a || b - base > 0xFFFFFFFFull) continue;
        auto first = out.ImageRva(a - base);
        if (!first) continue;
        out.functions_.push_back({*first, *first + static_cast<uint32_t>(b - a), name, p.depth});
      }
    }
    // FunctionAt stops at the first range that starts beyond its address, so the order by start is
    // required; at equal starts the outer function comes first.
    std::sort(out.functions_.begin(), out.functions_.end(), [](const FunctionRange& a, const FunctionRange& b) {
      return a.first != b.first ? a.first < b.first : a.depth < b.depth;
    });
    std::sort(out.rows_.begin(), out.rows_.end(),
              [](const DebugInfo::Statement& a, const DebugInfo::Statement& b) { return a.rva < b.rva; });
  }
};

// Succeeds only if the side file has the image's base, entry point and sections, compared byte for
// byte, and holds DWARF that can be read to the end. origin is put in front of the error messages.
Result<DebugInfo> DebugInfo::Parse(std::span<const uint8_t> image, std::span<const uint8_t> debug,
                                   const std::string& origin) {
  auto shipped = ReadSectionTable(image, origin);
  if (!shipped.ok()) return Fail(shipped.error());
  auto side = ReadSectionTable(debug, origin);
  if (!side.ok()) return Fail(side.error());
  DebugInfo out;
  out.debugBase_ = side->imageBase;
  // The side file begins with the image's sections, at the same RVAs and with the same bytes: then
  // what its DWARF says of an address is true of the image.
  const std::string mismatch = origin + ": its sections are not those of the image";
  if (side->imageBase != shipped->imageBase || side->entry != shipped->entry)
    return Fail(mismatch + " (another base or entry point)");
  for (size_t i = 0; i < shipped->sections.size(); ++i) {
    const NamedSection& a = shipped->sections[i];
    // The index is tested first, so a side file with fewer sections fails without being read past
    // its end. Sections after the image's own, such as the debug ones, are allowed.
    if (i >= side->sections.size() || side->sections[i].name != a.name || side->sections[i].rva != a.rva ||
        side->sections[i].size != a.size || !std::equal(a.bytes.begin(), a.bytes.end(),
                                                        side->sections[i].bytes.begin(),
                                                        side->sections[i].bytes.end()))
      return Fail(mismatch + " (section " + a.name + ")");
    // Only the image's sections are recorded, so ImageRva turns down an address in a section that
    // the side file alone has.
    out.sections_.push_back(Section{a.name, a.rva, a.size});
  }
  DwarfParser p(out);
  p.base = side->imageBase;
  for (const NamedSection& s : side->sections) {
    if (s.name == ".debug_info") p.info = s.bytes;
    if (s.name == ".debug_abbrev") p.abbrev = s.bytes;
    if (s.name == ".debug_line") p.line = s.bytes;
    if (s.name == ".debug_str") p.str = s.bytes;
    if (s.name == ".debug_ranges") p.ranges = s.bytes;
  }
  if (p.info.empty() || p.line.empty()) return Fail(origin + ": no DWARF debug information");
  if (!p.Units()) return Fail(origin + ": DWARF: " + (p.error.empty() ? "truncated" : p.error));
  p.Finish();
  return out;
}

Result<DebugInfo> DebugInfo::Read(const std::string& imagePath, const std::string& debugPath) {
  // 64 MiB for each of the two files.
  constexpr uint64_t kLimit = 64u << 20;
  auto image = ReadFileBounded(imagePath, "the image file", kLimit);
  if (!image.ok()) return Fail(image.error());
  auto debug = ReadFileBounded(debugPath, "the debug file", kLimit);
  if (!debug.ok()) return Fail(debug.error());
  const auto* i = reinterpret_cast<const uint8_t*>(image->data());
  const auto* d = reinterpret_cast<const uint8_t*>(debug->data());
  // Parse works on views of the two buffers, which stay alive here until it returns.
  return Parse({i, image->size()}, {d, debug->size()}, debugPath);
}

// Returns the same number, narrowed to 32 bits, if a section of the image covers it, and nullopt
// otherwise. Subtracting the section's start first avoids a sum that could wrap.
std::optional<uint32_t> DebugInfo::ImageRva(uint64_t rva) const {
  for (const Section& s : sections_)
    if (rva >= s.rva && rva - s.rva < s.size) return static_cast<uint32_t>(rva);
  return std::nullopt;
}

std::optional<SourceLine> DebugInfo::LineAt(uint32_t rva) const {
  // Finds the first row that starts beyond rva; the candidate is the one before it. With rows
  // 0x1000-0x1008 and 0x1010-0x1020, address 0x100C steps back to the first row, lies past its end
  // and gets no line.
  auto it = std::upper_bound(rows_.begin(), rows_.end(), rva,
                             [](uint32_t v, const Statement& s) { return v < s.rva; });
  // Rows of several sequences may sit at one address; the last one at or below wins.
  while (it != rows_.begin()) {
    --it;
    if (rva < it->end && it->at.line != 0) return it->at;
    if (rva >= it->end) break;
  }
  return std::nullopt;
}

// Returns the innermost function at rva: where an outer range and a call inlined into it both hold
// the address, the greater depth wins. Ranges nest, so an earlier one may still reach rva and the
// scan starts from the front. The pointer refers into functions_ and is valid only as long as that
// list.
const FunctionRange* DebugInfo::FunctionAt(uint32_t rva) const {
  const FunctionRange* best = nullptr;
  for (const FunctionRange& f : functions_) {
    if (f.first > rva) break;
    if (rva < f.end && (best == nullptr || f.depth >= best->depth)) best = &f;
  }
  return best;
}

}  // namespace corvanix
