#include "Decode/Decode.h"

#include <Protocol/TokenMap.h>

#include <algorithm>
#include <cstdio>

#include "Core/Depex.h"
#include "Outside/TokenNames.h"

namespace corvanix {

namespace {

// Counts read from memory are believed up to these bounds; beyond them the table is refused as
// damaged rather than read for ever.
constexpr uint64_t kMaxRows = 65536;
constexpr size_t kMaxTableBytes = 1 << 20;
constexpr size_t kMaxStringBytes = 4096;

uint64_t Le(const uint8_t* p, size_t n) {
  uint64_t v = 0;
  for (size_t i = n; i-- > 0;) v = (v << 8) | p[i];
  return v;
}

std::string Utf16ToText(const uint8_t* p, size_t units) {
  std::string out;
  for (size_t i = 0; i < units; ++i) {
    uint16_t c = static_cast<uint16_t>(p[2 * i] | (p[2 * i + 1] << 8));
    if (c >= 0x20 && c < 0x7F) {
      out += static_cast<char>(c);
    } else {
      char buf[12];
      std::snprintf(buf, sizeof buf, "\\u%04X", c);
      out += buf;
    }
  }
  return out;
}

std::string AsciiText(const uint8_t* p, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    if (p[i] >= 0x20 && p[i] < 0x7F) {
      out += static_cast<char>(p[i]);
    } else {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02X", p[i]);
      out += buf;
    }
  }
  return out;
}

struct Walker {
  unsigned p;
  const PathReader& read;

  // Reads a NUL-terminated string (unit 1 or 2 bytes) at `path`, in growing reads.
  Result<Decoded> String(const std::string& where, const std::vector<uint64_t>& path, unsigned unit) {
    for (size_t length = 32;; length *= 2) {
      if (length > kMaxStringBytes) return Fail(where + ": no terminator in the first 4096 bytes");
      auto bytes = read(path, length);
      if (!bytes.ok()) {
        // Near the end of mapped memory: read as far as possible, a unit at a time.
        std::vector<uint8_t> got;
        for (size_t n = unit; n <= length; n += unit) {
          auto b = read(path, n);
          if (!b.ok()) break;
          got = *b;
          bool ended = true;
          for (size_t i = n - unit; i < n; ++i) ended = ended && got[i] == 0;
          if (ended) break;
        }
        if (got.empty()) return Fail(where + ": " + bytes.error());
        bytes = got;
      }
      for (size_t at = 0; at + unit <= bytes->size(); at += unit) {
        bool nul = true;
        for (size_t i = 0; i < unit; ++i) nul = nul && (*bytes)[at + i] == 0;
        if (nul) {
          Decoded d;
          d.kind = Decoded::Kind::Text;
          d.viaPointer = true;
          d.text = unit == 2 ? Utf16ToText(bytes->data(), at / 2) : AsciiText(bytes->data(), at);
          return d;
        }
      }
      if (bytes->size() < length) return Fail(where + ": the string runs into unreadable memory");
    }
  }

  // A count named by `field` ("RowCount" or "Header.LocationCount") among the fields decoded so far.
  Result<uint64_t> Count(const Decoded& record, const std::string& field, const std::string& where) {
    size_t dot = field.find('.');
    std::string first = field.substr(0, dot);
    for (const Decoded& f : record.items) {
      if (f.name != first) continue;
      if (dot == std::string::npos) {
        if (f.kind == Decoded::Kind::Number) return f.number;
        break;
      }
      if (f.kind != Decoded::Kind::Rows || f.items.empty()) {
        return Fail(where + ": its count " + field + " cannot be read (" + first + " was not read)");
      }
      for (const Decoded& g : f.items.front().items) {
        if (g.name == field.substr(dot + 1) && g.kind == Decoded::Kind::Number) return g.number;
      }
      break;
    }
    return Fail(where + ": its count " + field + " is not a number of the record");
  }

  // Rows of `row` at the end of `path`: `count` of them, or up to the first zero row.
  Result<Decoded> Rows(const std::string& where, const LAYOUT& row, const std::vector<uint64_t>& path,
                       uint64_t count, bool untilZero) {
    const size_t size = LayoutSize(row, p);
    Decoded d;
    d.kind = Decoded::Kind::Rows;
    d.layout = &row;
    d.viaPointer = true;
    std::vector<uint8_t> bytes;
    if (untilZero) {
      for (uint64_t n = 1;; ++n) {
        if (n > count) return Fail(where + ": no closing zero row in the first " + std::to_string(count));
        auto b = read(path, n * size);
        if (!b.ok()) return Fail(where + ": row " + std::to_string(n - 1) + ": " + b.error());
        bool zero =
            std::all_of(b->end() - static_cast<long>(size), b->end(), [](uint8_t v) { return v == 0; });
        if (zero) {
          bytes = *b;
          count = n;
          break;
        }
      }
    } else {
      if (count > kMaxRows || count * size > kMaxTableBytes) {
        return Fail(where + ": " + std::to_string(count) +
                    " rows is more than a table can hold (damaged count?)");
      }
      auto b = read(path, count * size);
      if (!b.ok()) return Fail(where + ": " + b.error());
      bytes = *b;
    }
    for (uint64_t i = 0; i < count; ++i) {
      auto r = Record(where + "[" + std::to_string(i) + "]", row, bytes, i * size, path);
      if (!r.ok()) return r;
      d.items.push_back(std::move(*r));
    }
    return d;
  }

  // The record of `layout` at `base` within `place`, the bytes read at `path`.
  Result<Decoded> Record(const std::string& where, const LAYOUT& layout, const std::vector<uint8_t>& place,
                         size_t base, const std::vector<uint64_t>& path) {
    Decoded rec;
    rec.kind = Decoded::Kind::Record;
    rec.layout = &layout;
    size_t at = base;
    for (uint16_t i = 0; i < layout.FieldCount; ++i) {
      const LAYOUT_FIELD& f = layout.Fields[i];
      const size_t element = LayoutElementSize(f, p);
      const std::string here = where + "." + f.Name;
      if (at + element * f.Count > place.size()) return Fail(here + ": outside the bytes read");
      Decoded d;
      d.name = f.Name;
      const uint8_t* q = place.data() + at;
      switch (f.Kind) {
        case LAYOUT_UINT:
          d.width = static_cast<unsigned>(element);
          if (f.Count == 1) {
            d.number = Le(q, element);
          } else {
            d.kind = Decoded::Kind::Record;
            for (uint16_t k = 0; k < f.Count; ++k) {
              Decoded n;
              n.name = std::string(f.Name) + "[" + std::to_string(k) + "]";
              n.width = d.width;
              n.number = Le(q + k * element, element);
              d.items.push_back(n);
            }
          }
          break;
        case LAYOUT_BYTES:
          d.kind = Decoded::Kind::Bytes;
          d.bytes.assign(q, q + element * f.Count);
          break;
        case LAYOUT_CHARS:
          d.kind = Decoded::Kind::Chars;
          d.text = AsciiText(q, element);
          break;
        case LAYOUT_TEXT16: {
          d.kind = Decoded::Kind::Text;
          size_t units = 0;
          while (units * 2 + 1 < element && (q[units * 2] | q[units * 2 + 1]) != 0) ++units;
          if (units * 2 + 1 >= element)
            return Fail(here + ": no terminator within its " + std::to_string(element) + " bytes");
          d.text = Utf16ToText(q, units);
          bool zeroAfter = std::all_of(q + units * 2, q + element, [](uint8_t v) { return v == 0; });
          d.bytes.push_back(zeroAfter ? 1 : 0);
          break;
        }
        case LAYOUT_GUID:
          d.kind = Decoded::Kind::Guid;
          d.bytes.assign(q, q + 16);
          break;
        case LAYOUT_STRUCT: {
          d.kind = Decoded::Kind::Rows;
          d.layout = f.Nested;
          for (uint16_t k = 0; k < f.Count; ++k) {
            auto r = Record(here + "[" + std::to_string(k) + "]", *f.Nested, place, at + k * element, path);
            if (!r.ok()) return r;
            d.items.push_back(std::move(*r));
          }
          break;
        }
        case LAYOUT_POINTER: {
          const uint64_t pointer = Le(q, element);
          std::vector<uint64_t> to = path;
          to.push_back(at);
          if (pointer == 0) {
            d.kind = Decoded::Kind::Null;
            break;
          }
          Result<Decoded> target = Decoded{};
          if (f.Target == LAYOUT_TO_CODE) {
            d.kind = Decoded::Kind::Code;
            d.number = pointer;
            break;
          } else if (f.Target == LAYOUT_TO_ASCIIZ || f.Target == LAYOUT_TO_TEXT16Z) {
            target = String(here, to, f.Target == LAYOUT_TO_TEXT16Z ? 2 : 1);
          } else {
            uint64_t count = f.RowCount;
            if (f.Target == LAYOUT_TO_ROWS && f.CountField != nullptr) {
              auto c = Count(rec, f.CountField, here);
              if (!c.ok()) return Fail(c.error());
              count = *c;
            }
            target = Rows(here, *f.Nested, to, count, f.Target == LAYOUT_TO_ROWS_UNTIL_ZERO);
          }
          if (!target.ok()) return target;
          std::string name = d.name;
          d = std::move(*target);
          d.name = name;
          d.number = pointer;
          break;
        }
        default:
          return Fail(here + ": unknown field kind");
      }
      rec.items.push_back(std::move(d));
      at += element * f.Count;
    }
    return rec;
  }
};

void CollectViews(const LAYOUT& layout, unsigned p, const std::vector<uint64_t>& path, size_t base,
                  std::vector<DecodeView>& out) {
  size_t at = base;
  for (uint16_t i = 0; i < layout.FieldCount; ++i) {
    const LAYOUT_FIELD& f = layout.Fields[i];
    const size_t element = LayoutElementSize(f, p);
    if (f.Kind == LAYOUT_STRUCT) {
      for (uint16_t k = 0; k < f.Count; ++k) CollectViews(*f.Nested, p, path, at + k * element, out);
    } else if (f.Kind == LAYOUT_POINTER && f.Target == LAYOUT_TO_ROWS && f.CountField == nullptr) {
      std::vector<uint64_t> to = path;
      to.push_back(at);
      const size_t rowSize = LayoutSize(*f.Nested, p);
      out.push_back({to, rowSize * f.RowCount});
      for (uint16_t r = 0; r < f.RowCount; ++r) CollectViews(*f.Nested, p, to, r * rowSize, out);
    }
    at += element * f.Count;
  }
}

}  // namespace

Result<DecodeTarget> FindDecodeTarget(const std::string& name) {
  for (const DecodeTarget& t : DecodeTargets()) {
    if (name == t.name) return t;
  }
  std::string list;
  for (const DecodeTarget& t : DecodeTargets()) list += std::string(list.empty() ? "" : ", ") + t.name;
  return Fail("--decode knows no layout for '" + name + "'; it decodes " + list);
}

std::vector<DecodeView> FixedViews(const LAYOUT& layout, unsigned pointerSize) {
  std::vector<DecodeView> out = {{{}, LayoutSize(layout, pointerSize)}};
  CollectViews(layout, pointerSize, {}, 0, out);
  return out;
}

PathReader ViewReader(std::vector<std::pair<DecodeView, std::vector<uint8_t>>> views) {
  return [views = std::move(views)](const std::vector<uint64_t>& path,
                                    size_t length) -> Result<std::vector<uint8_t>> {
    for (const auto& [view, bytes] : views) {
      if (view.path == path && length <= bytes.size()) {
        return std::vector<uint8_t>(bytes.begin(), bytes.begin() + static_cast<long>(length));
      }
    }
    return Fail("those bytes were not read");
  };
}

Result<Decoded> DecodeLayout(const LAYOUT& layout, unsigned pointerSize, const PathReader& read) {
  auto bytes = read({}, LayoutSize(layout, pointerSize));
  if (!bytes.ok()) return Fail(std::string(layout.Name) + ": " + bytes.error());
  Walker w{pointerSize, read};
  auto d = w.Record(layout.Name, layout, *bytes, 0, {});
  if (d.ok()) d->name = layout.Name;
  return d;
}

// ---------------------------------------------------------------------------
// Formatting
// ---------------------------------------------------------------------------

namespace {

std::string Number(const Decoded& d) {
  if (d.number < 10) return std::to_string(d.number);
  return Hex(d.number, static_cast<int>(d.width * 2)) + " (" + std::to_string(d.number) + ")";
}

std::string ShortNumber(const Decoded& d) {
  if (d.number < 10) return std::to_string(d.number);
  return Hex(d.number, static_cast<int>(d.width * 2));
}

std::string BytesText(const std::vector<uint8_t>& b) {
  if (b.size() > 4 && std::all_of(b.begin(), b.end(), [&](uint8_t v) { return v == b[0]; })) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%zu x %02X", b.size(), b[0]);
    return buf;
  }
  std::string out;
  for (size_t i = 0; i < b.size(); ++i) {
    char buf[4];
    std::snprintf(buf, sizeof buf, "%s%02X", i == 0 ? "" : " ", b[i]);
    out += buf;
  }
  return out;
}

std::string GuidText(const std::vector<uint8_t>& b) {
  Guid g;
  std::copy(b.begin(), b.end(), g.bytes.begin());
  std::string text = g.ToString(), name = GuidName(g);
  return name != text ? text + " (" + name + ")" : text;
}

std::string Quoted(const std::string& s) { return "\"" + s + "\""; }

// A value that fits in a table cell or on one line; empty when it needs lines of its own.
std::string Cell(const Decoded& d, bool shortNumbers) {
  switch (d.kind) {
    case Decoded::Kind::Number:
      return shortNumbers ? ShortNumber(d) : Number(d);
    case Decoded::Kind::Bytes:
      return BytesText(d.bytes);
    case Decoded::Kind::Chars:
      return Quoted(d.text);
    case Decoded::Kind::Text:
      return Quoted(d.text) +
             (!d.viaPointer && !d.bytes.empty() && d.bytes[0] == 0 ? " (not zero after the NUL)" : "");
    case Decoded::Kind::Guid:
      return GuidText(d.bytes);
    case Decoded::Kind::Code:
      return "function at " + Hex(d.number, 0);
    case Decoded::Kind::Null:
      return "NULL";
    case Decoded::Kind::Record: {
      // A number array reads on one line.
      std::string out;
      for (const Decoded& n : d.items) {
        if (n.kind != Decoded::Kind::Number) return "";
        out += (out.empty() ? "" : ", ") + ShortNumber(n);
      }
      return out;
    }
    case Decoded::Kind::Rows:
      return "";
  }
  return "";
}

bool RowsAreFlat(const Decoded& rows) {
  for (const Decoded& r : rows.items) {
    for (const Decoded& f : r.items) {
      if (Cell(f, true).empty() && !(f.kind == Decoded::Kind::Rows && f.items.empty())) return false;
    }
  }
  return true;
}

void Table(std::string& out, const Decoded& rows, const std::string& indent) {
  if (rows.items.empty()) return;
  std::vector<std::vector<std::string>> cells;
  std::vector<std::string> head = {"#"};
  for (const Decoded& f : rows.items.front().items) head.push_back(f.name);
  cells.push_back(head);
  // A column of numbers reads in one form: decimal when every value is small, else hex with as
  // many digits as its largest value needs.
  const size_t columns = rows.items.front().items.size();
  std::vector<uint64_t> largest(columns, 0);
  std::vector<bool> numeric(columns, true);
  for (const Decoded& r : rows.items) {
    for (size_t c = 0; c < columns && c < r.items.size(); ++c) {
      if (r.items[c].kind == Decoded::Kind::Number) {
        largest[c] = std::max(largest[c], r.items[c].number);
      } else {
        numeric[c] = false;
      }
    }
  }
  for (size_t i = 0; i < rows.items.size(); ++i) {
    std::vector<std::string> line = {std::to_string(i)};
    for (size_t c = 0; c < rows.items[i].items.size(); ++c) {
      const Decoded& f = rows.items[i].items[c];
      if (c < columns && numeric[c] && largest[c] >= 10) {
        int digits = 2;
        while (digits < 16 && (largest[c] >> (4 * digits)) != 0) digits += 2;
        line.push_back(Hex(f.number, digits));
      } else {
        line.push_back(Cell(f, true));
      }
    }
    cells.push_back(line);
  }
  std::vector<size_t> widths(head.size(), 0);
  for (const auto& line : cells) {
    for (size_t c = 0; c < line.size() && c < widths.size(); ++c)
      widths[c] = std::max(widths[c], line[c].size());
  }
  for (const auto& line : cells) {
    std::string text = indent;
    for (size_t c = 0; c < line.size(); ++c) {
      text += line[c];
      if (c + 1 < line.size()) text += std::string(widths[c] - line[c].size() + 2, ' ');
    }
    while (!text.empty() && text.back() == ' ') text.pop_back();
    out += text + "\n";
  }
}

void Fields(std::string& out, const Decoded& rec, const std::string& indent) {
  size_t width = 0;
  for (const Decoded& f : rec.items) width = std::max(width, f.name.size());
  for (const Decoded& f : rec.items) {
    std::string label = indent + f.name + std::string(width - f.name.size() + 2, ' ');
    std::string cell = Cell(f, false);
    if (!cell.empty() || f.kind != Decoded::Kind::Rows) {
      out += label + (f.viaPointer && f.kind == Decoded::Kind::Text ? "-> " : "") + cell + "\n";
      continue;
    }
    const std::string rowName = f.layout != nullptr ? f.layout->Name : "row";
    std::string head = label;
    if (f.viaPointer) head += "-> ";
    head += std::to_string(f.items.size()) + " x " + rowName;
    if (f.viaPointer) head += " at " + Hex(f.number, 0);
    out += head + "\n";
    if (f.items.size() == 1 && !f.viaPointer) {
      Fields(out, f.items.front(), indent + "    ");
    } else if (f.items.size() == 1 || !RowsAreFlat(f)) {
      for (size_t i = 0; i < f.items.size(); ++i) {
        out += indent + "  [" + std::to_string(i) + "]\n";
        Fields(out, f.items[i], indent + "    ");
      }
    } else {
      Table(out, f, indent + "    ");
    }
  }
}

const Decoded* Field(const Decoded& rec, const std::string& name) {
  for (const Decoded& f : rec.items) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

uint64_t Num(const Decoded& rec, const std::string& name) {
  const Decoded* f = Field(rec, name);
  return f != nullptr ? f->number : 0;
}

// The name that starts at CHAR16 offset `offset` of the name pool.
std::string PoolName(const std::vector<uint16_t>& units, uint64_t offset) {
  if (offset >= units.size()) return "(offset " + std::to_string(offset) + " is outside the name pool)";
  std::string out;
  for (size_t i = offset; i < units.size() && units[i] != 0; ++i) {
    out += units[i] >= 0x20 && units[i] < 0x7F ? static_cast<char>(units[i]) : '?';
  }
  return out;
}

std::string Pad(const std::string& s, size_t n) {
  return s.size() >= n ? s + " " : s + std::string(n - s.size(), ' ');
}

}  // namespace

std::string FormatDecoded(const Decoded& d) {
  std::string out = d.name + "\n";
  Fields(out, d, "  ");
  return out;
}

std::string FormatTokenMap(const Decoded& d) {
  std::string out = "TOKEN_MAP_PROTOCOL\n";
  const Decoded* header = Field(d, "Header");
  const Decoded* variables = Field(d, "Variables");
  const Decoded* locations = Field(d, "Locations");
  const Decoded* spaces = Field(d, "TokenSpaces");
  const Decoded* tokens = Field(d, "Tokens");
  const Decoded* images = Field(d, "Images");
  const Decoded* guids = Field(d, "Guids");
  const Decoded* index = Field(d, "LocationIndex");
  const Decoded* names = Field(d, "Names");
  const Decoded* data = Field(d, "ImageData");
  const Decoded* keys = Field(d, "KeyMap");
  auto rowsOf = [](const Decoded* f) { return f != nullptr && f->kind == Decoded::Kind::Rows; };
  if (!rowsOf(header) || header->items.empty() || !rowsOf(variables) || !rowsOf(locations) ||
      !rowsOf(spaces) || !rowsOf(tokens) || !rowsOf(images) || !rowsOf(guids) || !rowsOf(index) ||
      !rowsOf(names) || !rowsOf(data) || !rowsOf(keys)) {
    return FormatDecoded(d);  // a NULL table pointer: show what there is, field by field
  }
  std::vector<uint16_t> pool;
  for (const Decoded& u : names->items) pool.push_back(static_cast<uint16_t>(u.items.front().number));
  std::vector<uint8_t> image;
  for (const Decoded& b : data->items) image.push_back(static_cast<uint8_t>(b.items.front().number));
  auto guidAt = [&](uint64_t i) -> std::string {
    if (i >= guids->items.size()) return "(GUID index " + std::to_string(i) + " is outside the pool)";
    return GuidText(guids->items[i].items.front().bytes);
  };

  std::string counts;
  for (const Decoded& f : header->items.front().items) {
    counts += (counts.empty() ? "" : ", ") + f.name + " " + std::to_string(f.number);
  }
  out += "  Header: " + counts + "\n";

  // Where the default of a place is: the image of its variable, matched by name and GUID.
  struct Var {
    std::string name;
    uint64_t guid, size, imageOffset = 0;
    bool hasImage = false;
  };
  std::vector<Var> vars;
  out += "  Variables:\n";
  for (const Decoded& v : variables->items) {
    Var var{PoolName(pool, Num(v, "NameOffset")), Num(v, "GuidIndex"), Num(v, "Size")};
    for (const Decoded& im : images->items) {
      if (PoolName(pool, Num(im, "NameOffset")) == var.name && Num(im, "GuidIndex") == var.guid) {
        var.hasImage = true;
        var.imageOffset = Num(im, "ImageOffset");
      }
    }
    out += "    \"" + var.name + "\" vendor " + guidAt(var.guid) + ", " + std::to_string(var.size) +
           " bytes, " + std::to_string(Num(v, "LocationCount")) + " locations from row " +
           std::to_string(Num(v, "FirstLocation")) + "\n";
    vars.push_back(var);
  }
  for (const Decoded& s : spaces->items) {
    out += "  Token space " + guidAt(Num(s, "GuidIndex")) + ": " + std::to_string(Num(s, "TokenCount")) +
           " tokens\n";
  }

  // Which variable a location row lies in: the variable whose row range holds it.
  auto varOfRow = [&](uint64_t row) -> const Var* {
    for (size_t i = 0; i < variables->items.size(); ++i) {
      const uint64_t first = Num(variables->items[i], "FirstLocation"),
                     n = Num(variables->items[i], "LocationCount");
      if (row >= first && row < first + n) return &vars[i];
    }
    return nullptr;
  };
  std::vector<bool> shown(locations->items.size(), false);
  out += "  Tokens, with their places (locations in LocationIndex order):\n";
  const std::vector<std::string> head = {"token", "",           "name",    "variable", "offset",
                                         "size",  "attributes", "default", "row"};
  const std::vector<size_t> widths = {6, 8, 17, 10, 8, 6, 12, 10, 4};
  auto line = [&](const std::vector<std::string>& cells) {
    std::string text = "    ";
    for (size_t c = 0; c < cells.size(); ++c)
      text += c + 1 < cells.size() ? Pad(cells[c], widths[c]) : cells[c];
    while (!text.empty() && text.back() == ' ') text.pop_back();
    out += text + "\n";
  };
  line(head);
  for (const Decoded& t : tokens->items) {
    const uint64_t token = Num(t, "Token");
    const std::string name = PlatformTokenName(static_cast<uint32_t>(token));
    const std::string attrs = Hex(Num(t, "Attributes"), 4);
    bool placed = false;
    for (const Decoded& rowNumber : index->items) {
      const uint64_t row = rowNumber.items.front().number;
      if (row >= locations->items.size()) continue;
      const Decoded& loc = locations->items[row];
      if (Num(loc, "Token") != token) continue;
      placed = true;
      shown[row] = true;
      const Var* var = varOfRow(row);
      const uint64_t offset = Num(loc, "Offset"), size = Num(loc, "Size");
      std::string def = "-";
      if (var != nullptr && var->hasImage && var->imageOffset + offset + size <= image.size()) {
        std::vector<uint8_t> b(image.begin() + static_cast<long>(var->imageOffset + offset),
                               image.begin() + static_cast<long>(var->imageOffset + offset + size));
        def = size == 1 ? Hex(b[0], 2) : BytesText(b);
      }
      std::string sizeText = std::to_string(size);
      if (size != Num(t, "Size")) sizeText += " (token says " + std::to_string(Num(t, "Size")) + ")";
      line({std::to_string(token), Hex(token, 4), name.empty() ? "-" : name, var != nullptr ? var->name : "?",
            Hex(offset, 4), sizeText, attrs, def, std::to_string(row)});
    }
    if (!placed) {
      line({std::to_string(token), Hex(token, 4), name.empty() ? "-" : name, "(none)", "-",
            std::to_string(Num(t, "Size")), attrs, "-", "-"});
    }
  }
  for (size_t row = 0; row < shown.size(); ++row) {
    if (shown[row]) continue;
    const Decoded& loc = locations->items[row];
    out += "    location row " + std::to_string(row) + " (token " + std::to_string(Num(loc, "Token")) +
           ", offset " + Hex(Num(loc, "Offset"), 4) + ") is not reached through LocationIndex and Tokens\n";
  }

  out += "  Images:\n";
  for (const Decoded& im : images->items) {
    out += "    \"" + PoolName(pool, Num(im, "NameOffset")) + "\" vendor " + guidAt(Num(im, "GuidIndex")) +
           ": " + std::to_string(Num(im, "Size")) + " bytes at ImageData+" + Hex(Num(im, "ImageOffset"), 4) +
           "\n";
  }
  out += "  Guids:\n";
  for (size_t i = 0; i < guids->items.size(); ++i)
    out += "    " + std::to_string(i) + "  " + guidAt(i) + "\n";
  out += "  Names (CHAR16 offset):";
  for (size_t at = 0; at < pool.size();) {
    std::string n = PoolName(pool, at);
    out += (at == 0 ? " " : ", ") + std::to_string(at) + " \"" + n + "\"";
    at += n.size() + 1;
  }
  out += "\n";
  out += "  KeyMap (" + std::to_string(keys->items.empty() ? 0 : keys->items.size() - 1) +
         " pairs and the closing {0, 0}):";
  for (size_t i = 0; i + 1 < keys->items.size(); ++i) {
    out += std::string(i % 8 == 0 ? "\n    " : "  ") + Hex(Num(keys->items[i], "Key"), 4) + "=" +
           std::to_string(Num(keys->items[i], "Value"));
  }
  out += "\n";
  return out;
}

Result<std::string> DecodeTargetText(const DecodeTarget& target, const PathReader& read) {
  // An interface of no bytes: installed with a NULL interface, its presence is all it says.
  if (target.layout->FieldCount == 0) return std::string(target.name) + "\n  installed with no interface\n";
  const unsigned p = target.phase == Phase::Pei ? 4 : 8;
  auto d = DecodeLayout(*target.layout, p, read);
  if (!d.ok()) return Fail(d.error());
  if (target.layout == &kTokenMapLayout) return FormatTokenMap(*d);
  return FormatDecoded(*d);
}

}  // namespace corvanix
