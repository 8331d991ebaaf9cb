// The spreadsheet host: the small interface through which the engine reaches
// the spreadsheet program that holds the workbooks. It has exactly what the
// engine calls: the running table of open documents, a document's
// application and a workbook of it by name, the workbook's sheets and its
// SheetActivate event, a sheet's values and its Calculate and Change events.
//
// Errors: every call may throw HostError, with a code and a description.
// The two busy codes (kRetryLater, kCallRejected) say that the program
// cannot take the call now and that the same call may succeed later.
//
// Contract of every host:
// - Events arrive on a thread that the host owns, never on the thread of a
//   caller, and one at a time.
// - Once Unadvise returns, no callback for that sink starts; a callback in
//   progress is waited for, unless the caller of Unadvise is that callback.
//   Unadvise never throws: a sink of a closed document is simply forgotten.
// - Objects of a document that has been closed (or of a program that has
//   gone) throw HostError on every call except Unadvise.
// - Workbook and sheet names match without regard to ASCII letter case.
//
// Threads: every object may be used from any thread. Lifetime: objects are
// held through shared pointers and stay safe to call (they throw) after
// their document is gone; a sink must stay alive until its Unadvise has
// returned.
#pragma once

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace Tabrix::Host {

inline constexpr int32_t kRetryLater = static_cast<int32_t>(0x8001010A);    // server call, retry later
inline constexpr int32_t kCallRejected = static_cast<int32_t>(0x80010001);  // call rejected by callee
inline constexpr int32_t kDisconnected = static_cast<int32_t>(0x80010108);  // the object has gone
inline constexpr int32_t kHostFailure = static_cast<int32_t>(0x80004005);   // any other failure

class HostError : public std::runtime_error {
public:
    HostError(int32_t code, const std::string& description)
        : std::runtime_error(description), m_code(code), m_description(description) {}

    int32_t Code() const { return m_code; }
    const std::string& Description() const { return m_description; }
    bool IsBusy() const { return m_code == kRetryLater || m_code == kCallRejected; }

private:
    int32_t m_code;
    std::string m_description;
};

// One cell value. Dates are days since 1899-12-30 00:00, the fraction being
// the time of day; errors carry the program's own error code; Other is a
// value of a kind the engine has no rule for, with the program's own text
// for it when it has one.
enum class VariantKind { Empty, Number, Text, Date, Error, Logical, Other };

class Variant {
public:
    Variant() = default;
    static Variant Number(double v) { return Variant(VariantKind::Number, v); }
    static Variant Date(double days) { return Variant(VariantKind::Date, days); }
    static Variant Logical(bool v) { return Variant(VariantKind::Logical, v ? 1.0 : 0.0); }
    static Variant Error(int32_t code) { return Variant(VariantKind::Error, code); }
    static Variant Text(std::string text) {
        Variant v(VariantKind::Text, 0.0);
        v.m_text = std::move(text);
        return v;
    }
    static Variant Other(std::string text, bool convertible) {
        Variant v(VariantKind::Other, convertible ? 1.0 : 0.0);
        v.m_text = std::move(text);
        return v;
    }

    VariantKind Kind() const { return m_kind; }
    double NumberValue() const { return m_number; }  // Number, Date
    bool LogicalValue() const { return m_number != 0.0; }
    int32_t ErrorCode() const { return static_cast<int32_t>(m_number); }
    const std::string& TextValue() const { return m_text; }  // Text, Other
    bool OtherConvertible() const { return m_kind == VariantKind::Other && m_number != 0.0; }

    bool operator==(const Variant&) const = default;

private:
    Variant(VariantKind kind, double number) : m_kind(kind), m_number(number) {}

    VariantKind m_kind = VariantKind::Empty;
    double m_number = 0.0;
    std::string m_text;
};

// A block of values, rows × columns, indexed from 1; one contiguous vector.
// At is checked: a place outside the block gives null.
class Array2D {
public:
    Array2D() = default;
    Array2D(int32_t rows, int32_t columns)
        : m_rows(rows > 0 && columns > 0 ? rows : 0),
          m_columns(rows > 0 && columns > 0 ? columns : 0),
          m_cells(static_cast<size_t>(m_rows) * static_cast<size_t>(m_columns)) {}

    int32_t Rows() const { return m_rows; }
    int32_t Columns() const { return m_columns; }
    const Variant* At(int32_t row, int32_t column) const {
        if (row < 1 || row > m_rows || column < 1 || column > m_columns)
            return nullptr;
        return &m_cells[Index(row, column)];
    }
    Variant* At(int32_t row, int32_t column) {
        return const_cast<Variant*>(static_cast<const Array2D*>(this)->At(row, column));
    }

    bool operator==(const Array2D&) const = default;

private:
    size_t Index(int32_t row, int32_t column) const {
        return static_cast<size_t>(row - 1) * static_cast<size_t>(m_columns) +
               static_cast<size_t>(column - 1);
    }

    int32_t m_rows = 0;
    int32_t m_columns = 0;
    std::vector<Variant> m_cells;
};

// The value of a range: one variant for a single cell, an array otherwise.
using RangeValue = std::variant<Variant, Array2D>;

class Worksheet;

// The sinks. Callbacks run on the host's event thread; they should return
// soon, since the host delivers its next event only after them.
class WorkbookEvents {
public:
    virtual ~WorkbookEvents() = default;
    virtual void SheetActivate(Worksheet& sheet) = 0;
};

class SheetEvents {
public:
    virtual ~SheetEvents() = default;
    virtual void Calculate() = 0;
    // A change of cellCount cells (the size of the changed range).
    virtual void Change(int64_t cellCount) = 0;
};

class Worksheet {
public:
    virtual ~Worksheet() = default;
    virtual std::string Name() = 0;
    // The values from the cell at the A1 address from to the one at to.
    virtual RangeValue Range(const std::string& from, const std::string& to) = 0;
    virtual void Advise(SheetEvents* sink) = 0;
    virtual void Unadvise(SheetEvents* sink) = 0;
};

class Workbook {
public:
    virtual ~Workbook() = default;
    // The file name of the workbook, without folder.
    virtual std::string Name() = 0;
    // The sheet of that name; null when the workbook has none.
    virtual std::shared_ptr<Worksheet> Sheet(const std::string& name) = 0;
    virtual std::shared_ptr<Worksheet> ActiveSheet() = 0;
    virtual int32_t WorksheetCount() = 0;
    // Makes the sheet the active one; the SheetActivate event follows later
    // on the event thread (none when it is active already).
    virtual void ActivateSheet(Worksheet& sheet) = 0;
    virtual void Advise(WorkbookEvents* sink) = 0;
    virtual void Unadvise(WorkbookEvents* sink) = 0;
};

class Application {
public:
    virtual ~Application() = default;
    // The open workbook of that file name; throws when there is none.
    virtual std::shared_ptr<Workbook> OpenWorkbook(const std::string& name) = 0;
};

class Document {
public:
    virtual ~Document() = default;
    virtual std::shared_ptr<Application> GetApplication() = 0;
};

enum class MonikerKind { File, Other };

// One entry of the running table.
class Moniker {
public:
    virtual ~Moniker() = default;
    virtual MonikerKind Kind() = 0;
    // The document's full name (for a file, its local path).
    virtual std::string DisplayName() = 0;
    virtual std::shared_ptr<Document> Bind() = 0;
};

class RunningTable {
public:
    virtual ~RunningTable() = default;
    // The documents that are open now.
    virtual std::vector<std::shared_ptr<Moniker>> Enumerate() = 0;
};

}  // namespace Tabrix::Host
