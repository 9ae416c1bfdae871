#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "models/profile.hpp"
#include "utils/context.hpp"

// The records of one traced conversion: the profile a layout becomes, and where each piece
// of it came from in the request, for the layout check and the routes built on it.
namespace trelvo::services {

// How the conversion reads a number from the request: its decimal value, or 0 where the
// text is not one (`exact` false).
struct NumberRead {
  std::int64_t value = 0;
  bool exact = false;

  bool operator==(const NumberRead&) const = default;
};

// How the conversion reads a byte entry's byteNumber: with a hyphen, a range of the first
// two parts between hyphens ("4-7-9" is 4 to 7, "-5" is 0 to 5); otherwise one byte. A
// part that is not a decimal number reads as 0. (A "v2" group takes its item's bytes from
// the numbers of its first and fourth byte entries only.)
struct ByteNumberRead {
  std::int64_t first = 0;
  std::int64_t last = 0;  // a range's second part, before a UInt16 widens it; a single byte's own
  bool range = false;
  bool exact = false;  // one decimal number, or exactly two joined by a hyphen
  bool firstIsNumber = false;  // whether `first` is the decimal value of its text
  bool lastIsNumber = false;

  bool operator==(const ByteNumberRead&) const = default;
};

// An entry's place in the request body: byte entry `byteEntry`, its entry `entry`.
struct EntryOrigin {
  std::size_t byteEntry = 0;
  std::size_t entry = 0;

  bool operator==(const EntryOrigin&) const = default;
};

// One PD object of a slot: the entry it was made of and the byte number the grouping gave it.
struct TracedEntry {
  EntryOrigin origin;
  std::int64_t byte = 0;

  bool operator==(const TracedEntry&) const = default;
};

struct TracedSlot {
  std::int64_t InitByte = 0;
  std::int64_t FinishByte = 0;
  std::string Key;
  std::string Type;
  bool range = false;  // made from one byte range, not from single bytes
  bool widened = false;  // a range whose UInt16 first entry moved its last byte
  std::array<std::size_t, 4> byteEntries{};  // the byte entries the slot was made of, in order
  std::uint8_t byteEntryCount = 0;
  std::size_t first = 0;  // its PD objects' entries: ConversionTrace::entries[first, first + count)
  std::size_t count = 0;

  bool operator==(const TracedSlot&) const = default;
};

// How the conversion read one byte entry: its byteNumber, and for one of a "v2" group the
// byte of the item its entries are placed on, whatever its own number says.
struct TracedByteEntry {
  ByteNumberRead byteNumber;
  std::optional<std::int64_t> groupByte;
  std::size_t firstEntry = 0;  // its entries' bit numbers: ConversionTrace::bitNumbers[firstEntry, …)

  bool operator==(const TracedByteEntry&) const = default;
};

// What the conversion did with a request's entries, piece by piece, as it did it: every byte
// and bit number is read once, here, and the profile is made from these readings.
struct ConversionTrace {
  std::vector<TracedSlot> slots;  // one per slot of the profile, in its order
  std::vector<TracedEntry> entries;
  std::vector<std::size_t> openGroup;  // byte entries of a "v2" group that the list's end left incomplete
  std::vector<TracedByteEntry> byteEntries;  // one per byte entry of the body; unread (all 0) without entries
  std::vector<NumberRead> bitNumbers;  // one per entry of the body, byte entry by byte entry
  bool stopped = false;  // the context ended first: the trace and the profile are incomplete

  std::span<const TracedEntry> entries_of(const TracedSlot& slot) const {
    return std::span(entries).subspan(slot.first, slot.count);
  }
  std::span<const std::size_t> byte_entries_of(const TracedSlot& slot) const {
    return std::span(slot.byteEntries).first(slot.byteEntryCount);
  }
  const NumberRead& bit_number(EntryOrigin o) const { return bitNumbers[byteEntries[o.byteEntry].firstEntry + o.entry]; }

  bool operator==(const ConversionTrace&) const = default;
};

// The profile and how it was made, from one grouping of the entries.
struct Conversion {
  models::CustomProfile profile;
  ConversionTrace trace;

  bool operator==(const Conversion&) const = default;
};

// Whether a conversion leaves the error line of ConvertToNumber for every unreadable number
// it converts, as a save's does; the check reports them as findings instead.
enum class NumberLog : std::uint8_t { logged, silent };

// Polls a context between entries, every so many of them: a context's check takes a lock
// and reads the clock, which would cost more than a small entry's own work.
class EntryPoll {
 public:
  explicit EntryPoll(const utils::Context& ctx) : ctx_(ctx) {}
  // Counts `entries` more entries done; true once the context is done.
  bool done(std::size_t entries = 1) {
    if (done_) return true;
    since_ += entries;
    if (since_ < kStride) return false;
    since_ = 0;
    done_ = ctx_.done();
    return done_;
  }

 private:
  static constexpr std::size_t kStride = 256;
  const utils::Context& ctx_;
  std::size_t since_ = kStride;  // the first call looks
  bool done_ = false;
};

}  // namespace trelvo::services
