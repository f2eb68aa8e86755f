// Published layouts, written once: each structure that a reader outside its module sees is
// described field by field, in the order a reader finds the fields, each field starting where the
// previous one ended (gaps are fields of their own). The same description does two jobs:
//
//  - the compiler checks it against the C++ structure (LayoutMatchesBuild), in every build, so a
//    structure cannot drift from what readers were promised;
//  - the simulator's decoder reads published memory with it (field names, number widths, what a
//    pointer leads to), for `corvanix dump NAME --decode`.
//
// Pointer-sized fields have no fixed size here: they take 4 bytes in PEI and 8 in DXE, and the
// decoder lays a description out for the phase it reads.
//
// Freestanding: constant data only; a module that does not use a description emits nothing.

#ifndef CORVANIX_LAYOUT_H_
#define CORVANIX_LAYOUT_H_

#include <Uefi/BaseTypes.h>

// What a field holds.
enum LAYOUT_KIND : UINT8 {
  LAYOUT_UINT,     // little-endian unsigned number of Size bytes (Size 0: pointer-sized, UINTN)
  LAYOUT_BYTES,    // Size bytes with no structure of their own
  LAYOUT_CHARS,    // Size ASCII characters, no terminator
  LAYOUT_TEXT16,   // NUL-terminated UTF-16 text stored in the field's Size bytes, zero after the NUL
  LAYOUT_GUID,     // an EFI_GUID (16 bytes)
  LAYOUT_STRUCT,   // Count records of the Nested layout
  LAYOUT_POINTER,  // a pointer (Size 0: pointer-sized); Target says what it leads to
};

// What a LAYOUT_POINTER field leads to.
enum LAYOUT_TARGET : UINT8 {
  LAYOUT_TO_ROWS,     // rows of the Nested layout: RowCount of them, or as many as CountField says
  LAYOUT_TO_ASCIIZ,   // a NUL-terminated ASCII string
  LAYOUT_TO_TEXT16Z,  // a NUL-terminated UTF-16 string
  LAYOUT_TO_CODE,     // a function of the module
  // rows of the Nested layout up to and including the first row of zero bytes, at most RowCount
  LAYOUT_TO_ROWS_UNTIL_ZERO,
};

struct LAYOUT;

struct LAYOUT_FIELD {
  const char* Name;
  UINT8 Kind;            // LAYOUT_KIND
  UINT16 Size;           // bytes of one element; 0 for a pointer-sized field
  UINT16 Count;          // elements (1 for a single value)
  const LAYOUT* Nested;  // LAYOUT_STRUCT: the element; LAYOUT_TO_ROWS: the row
  UINT8 Target;          // LAYOUT_POINTER: LAYOUT_TARGET
  UINT16 RowCount;       // LAYOUT_TO_ROWS with no CountField: how many rows
  // LAYOUT_TO_ROWS: the field of the same record that holds the row count ("RowCount"), or a field
  // of the record that another pointer field of it leads to ("Header.LocationCount").
  const char* CountField;
  // Where the compiler put the field, for the check against the description.
  UINTN BuiltOffset;
  UINTN BuiltSize;
};

struct LAYOUT {
  const char* Name;
  const LAYOUT_FIELD* Fields;
  UINT16 FieldCount;
  UINTN BuiltSize;  // sizeof of the C++ structure
};

// A field of structure Type described as Kind, Size bytes per element, Count elements; the
// compiler's offset and size of Member come along for the check.
#define LAYOUT_FIELD_OF(Type, Member, Kind, Size, Count)                                             \
  LAYOUT_FIELD {                                                                                     \
#Member, Kind, Size, Count, nullptr, 0, 0, nullptr, offsetof(Type, Member), sizeof(Type::Member) \
  }
// A pointer field of Type that leads to rows of the Nested layout, RowCount of them or as many as
// CountField (a string naming a field of the same record, or nullptr) says.
#define LAYOUT_ROWS_OF(Type, Member, Nested, RowCount, CountField)                                          \
  LAYOUT_FIELD {                                                                                            \
#Member, LAYOUT_POINTER, 0, 1, &(Nested), LAYOUT_TO_ROWS, RowCount, CountField, offsetof(Type, Member), \
        sizeof(Type::Member)                                                                                \
  }
// A pointer field of Type that leads to a string or a function (LAYOUT_TO_ASCIIZ, ...).
#define LAYOUT_POINTER_OF(Type, Member, Target)                                                              \
  LAYOUT_FIELD {                                                                                             \
#Member, LAYOUT_POINTER, 0, 1, nullptr, Target, 0, nullptr, offsetof(Type, Member), sizeof(Type::Member) \
  }
// Count records of the Nested layout, stored in Member of Type.
#define LAYOUT_STRUCT_OF(Type, Member, Nested, Count)                                                        \
  LAYOUT_FIELD {                                                                                             \
#Member, LAYOUT_STRUCT, 0, Count, &(Nested), 0, 0, nullptr, offsetof(Type, Member), sizeof(Type::Member) \
  }
// A table element that is one value of Type, not a structure (UINT16 row numbers, GUIDs).
#define LAYOUT_SCALAR(Type, Kind, Size) \
  LAYOUT_FIELD { #Type, Kind, Size, 1, nullptr, 0, 0, nullptr, 0, sizeof(Type) }
#define LAYOUT_OF(Type, Fields) \
  LAYOUT { #Type, Fields, sizeof(Fields) / sizeof((Fields)[0]), sizeof(Type) }

// Bytes of one element of Field when pointers are PointerSize bytes.
constexpr UINTN LayoutSize(const LAYOUT& Layout, UINTN PointerSize);

constexpr UINTN LayoutElementSize(const LAYOUT_FIELD& Field, UINTN PointerSize) {
  if (Field.Kind == LAYOUT_STRUCT) {
    return Field.Nested != nullptr ? LayoutSize(*Field.Nested, PointerSize) : 0;
  }
  if (Field.Kind == LAYOUT_GUID) {
    return 16;
  }
  return Field.Size != 0 ? Field.Size : PointerSize;
}

constexpr UINTN LayoutFieldSize(const LAYOUT_FIELD& Field, UINTN PointerSize) {
  return LayoutElementSize(Field, PointerSize) * Field.Count;
}

// Bytes of one record of Layout when pointers are PointerSize bytes: the fields end to end.
constexpr UINTN LayoutSize(const LAYOUT& Layout, UINTN PointerSize) {
  UINTN Size = 0;
  for (UINT16 Index = 0; Index < Layout.FieldCount; Index++) {
    Size += LayoutFieldSize(Layout.Fields[Index], PointerSize);
  }
  return Size;
}

// Byte offset of field Index when pointers are PointerSize bytes.
constexpr UINTN LayoutOffset(const LAYOUT& Layout, UINT16 Index, UINTN PointerSize) {
  UINTN Offset = 0;
  for (UINT16 Before = 0; Before < Index && Before < Layout.FieldCount; Before++) {
    Offset += LayoutFieldSize(Layout.Fields[Before], PointerSize);
  }
  return Offset;
}

// Index of the field whose name is the first Length characters of Name, or FieldCount when there
// is none.
constexpr UINT16 LayoutFindPrefix(const LAYOUT& Layout, const char* Name, UINTN Length) {
  for (UINT16 Index = 0; Index < Layout.FieldCount; Index++) {
    const char* A = Layout.Fields[Index].Name;
    UINTN At = 0;
    while (At < Length && A[At] != 0 && A[At] == Name[At]) {
      At++;
    }
    if (At == Length && A[At] == 0) {
      return Index;
    }
  }
  return Layout.FieldCount;
}

constexpr UINTN LayoutNameLength(const char* Name) {
  UINTN Length = 0;
  while (Name[Length] != 0) {
    Length++;
  }
  return Length;
}

// Index of the field named Name, or FieldCount when there is none.
constexpr UINT16 LayoutFind(const LAYOUT& Layout, const char* Name) {
  return LayoutFindPrefix(Layout, Name, LayoutNameLength(Name));
}

// True when CountField names a number: a field of Layout, or "Pointer.Field" where Pointer is a
// field of Layout leading to rows whose layout has a number Field.
constexpr bool LayoutCountFieldIsNumber(const LAYOUT& Layout, const char* CountField) {
  UINTN Dot = 0;
  while (CountField[Dot] != 0 && CountField[Dot] != '.') {
    Dot++;
  }
  if (CountField[Dot] == 0) {
    const UINT16 Counter = LayoutFind(Layout, CountField);
    return Counter != Layout.FieldCount && Layout.Fields[Counter].Kind == LAYOUT_UINT;
  }
  const UINT16 Through = LayoutFindPrefix(Layout, CountField, Dot);
  if (Through == Layout.FieldCount || Layout.Fields[Through].Kind != LAYOUT_POINTER ||
      Layout.Fields[Through].Target != LAYOUT_TO_ROWS || Layout.Fields[Through].Nested == nullptr) {
    return false;
  }
  const LAYOUT& Row = *Layout.Fields[Through].Nested;
  const UINT16 Counter = LayoutFind(Row, CountField + Dot + 1);
  return Counter != Row.FieldCount && Row.Fields[Counter].Kind == LAYOUT_UINT;
}

// True when the C++ structure is exactly the description in this build: every field at the
// offset and of the size the description gives, nested layouts too, nothing after the last field,
// every pointer field pointer-sized and every CountField naming a number of the same record.
constexpr bool LayoutMatchesBuild(const LAYOUT& Layout) {
  UINTN Offset = 0;
  for (UINT16 Index = 0; Index < Layout.FieldCount; Index++) {
    const LAYOUT_FIELD& Field = Layout.Fields[Index];
    const UINTN Size = LayoutFieldSize(Field, sizeof(VOID*));
    if (Field.BuiltOffset != Offset || Field.BuiltSize != Size || Field.Count == 0) {
      return false;
    }
    if (Field.Kind == LAYOUT_STRUCT && (Field.Nested == nullptr || !LayoutMatchesBuild(*Field.Nested))) {
      return false;
    }
    if (Field.Kind == LAYOUT_POINTER) {
      if (Field.Size != 0 && Field.Size != sizeof(VOID*)) {
        return false;
      }
      if (Field.Target == LAYOUT_TO_ROWS || Field.Target == LAYOUT_TO_ROWS_UNTIL_ZERO) {
        if (Field.Nested == nullptr || !LayoutMatchesBuild(*Field.Nested)) {
          return false;
        }
        if (Field.CountField != nullptr && Field.Target == LAYOUT_TO_ROWS) {
          if (!LayoutCountFieldIsNumber(Layout, Field.CountField)) {
            return false;
          }
        } else if (Field.RowCount == 0) {
          return false;
        }
      }
    }
    Offset += Size;
  }
  return Offset == Layout.BuiltSize;
}

#endif  // CORVANIX_LAYOUT_H_
