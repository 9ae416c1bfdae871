/*
 * Builds a layout from four-byte slots, each filled in one of a few known shapes, then shuffles
 * the slots as whole pieces and joins them into one body. Mistakes come in a separate step that
 * edits a finished body in place, so a caller takes a sound body first and may then respell or
 * damage it. All choices draw from one seeded generator, so a result depends on the seed and on
 * the calls made before it.
 */
#pragma once

// Random layouts for the property tests: sound ones of every slot kind of "v1" and "v2", and
// the same with a few of the mistakes integrators make.

#include <algorithm>
#include <array>
#include <cstdint>
#include <iterator>
#include <random>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "models/dto/records.hpp"
#include "services/convertion_service.hpp"

namespace trelvo::test::layout {

using models::dto::ComplexByteEntry;
using models::dto::Entry;
using services::statusBitKeys;

// Adding, removing or reordering a random draw anywhere in here changes every later layout for a
// given seed.
class LayoutMaker {
 public:
  explicit LayoutMaker(std::uint32_t seed) : rng_(seed) {}

  std::vector<ComplexByteEntry> sound(std::string_view version) {
    std::vector<std::vector<ComplexByteEntry>> pieces;
    // Slots start at multiples of 4: bytes 0 to 28 for "v2", 0 to 12 for "v1".
    const int slots = version == "v2" ? 8 : 4;
    for (int slot = 0; slot < slots; ++slot) {
      // Skipped slots leave gaps, and when all are skipped the body can be empty.
      if (chance(0.35)) continue;
      pieces.push_back(version == "v2" ? v2_slot(slot * 4) : v1_slot(slot * 4));
    }
    if (version == "v1") add_status_bits(pieces);
    // Shuffling pieces, not byte entries, keeps the four single-byte entries of one slot together
    // and in order.
    std::shuffle(pieces.begin(), pieces.end(), rng_);
    std::vector<ComplexByteEntry> body;
    for (auto& piece : pieces) std::move(piece.begin(), piece.end(), std::back_inserter(body));
    // Ranges and byte entries without entries may stand anywhere, also inside a group.
    if (chance(0.3)) body.insert(body.begin() + pick(body.size() + 1), ComplexByteEntry{"5", std::nullopt});
    return body;
  }

  // The same byte numbers in other spellings the conversion reads alike ("08", "+8"), and
  // ranges with a third part ("4-7-9"), which it reads as their first two.
  void respell(std::vector<ComplexByteEntry>& body) {
    if (body.empty() || chance(0.5)) return;
    std::string& text = body[pick(body.size())].ByteNumber;
    // The prefixes touch only the first number of a range, so "4-7" becomes "04-7" or "+4-7". The
    // last case lengthens ranges only and leaves a single byte as it is.
    switch (pick(3)) {
      case 0: text = "0" + text; break;
      case 1: text = "+" + text; break;
      default: text += text.find('-') == std::string::npos ? "" : "-9"; break;
    }
  }

  void mutate(std::vector<ComplexByteEntry>& body, std::string& version) {
    // Half of the bodies stay untouched; the others get one or two changes. The loop checks for an
    // empty body each time because a change can erase the last byte entry.
    const int count = chance(0.5) ? 0 : 1 + static_cast<int>(pick(2));
    for (int i = 0; i < count && !body.empty(); ++i) mutate_once(body, version);
  }

 private:
  bool chance(double p) { return std::bernoulli_distribution(p)(rng_); }
  // Gives 0 to n - 1, so `n` must be at least 1: with 0 the subtraction wraps to the largest
  // size_t.
  std::size_t pick(std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng_); }
  template <class T, std::size_t N>
  const T& one_of(const std::array<T, N>& options) {
    return options[pick(N)];
  }

  Entry value(std::string type, std::int64_t byte, std::string bit) {
    static constexpr std::array<std::string_view, 4> kUnits = {"", "-", "g", "mm/s"};
    Entry e;
    e.DataType = std::move(type);
    e.ByteNumber = byte;
    e.BitNumber = std::move(bit);
    // The running number keeps titles distinct across all layouts of one maker, so repeated titles
    // come only from mutations.
    e.TitleKey = fmt::format("value {}", ++titles_);
    e.Unit = std::string(one_of(kUnits));
    return e;
  }

  // Bits 0 to 7 in a random order, the first `n` of them.
  std::vector<int> bits(std::size_t n) {
    std::vector<int> all = {0, 1, 2, 3, 4, 5, 6, 7};
    std::shuffle(all.begin(), all.end(), rng_);
    // `n` must not exceed 8, since a larger size would append zeros and repeat bit 0.
    all.resize(n);
    return all;
  }

  std::vector<ComplexByteEntry> v2_slot(std::int64_t first) {
    switch (pick(5)) {
      // The entry's own byte may be 0 or the slot's first byte, because a Float 32 takes its place
      // from the range alone.
      case 0: return {{fmt::format("{}-{}", first, first + 3), std::vector{value("Float 32", chance(0.5) ? 0 : first, "0")}}};
      // Bit 16 selects the upper half of the big-endian slot word, which is where the range's two
      // bytes lie: for slot 4, bytes 4 and 5.
      case 1: return {{fmt::format("{}-{}", first, first + 1), std::vector{value("UInt16", first, "16")}}};
      case 2: return scaler_bytes(first);
      case 3: return flag_bytes(first);
      default: return {flag_range(first)};
    }
  }

  // Three unsigned values followed by their shared signed scale: for `first` 8, bytes 8 to 10 are
  // values and byte 11 is the scale. An empty bit text counts as bit 0.
  std::vector<ComplexByteEntry> scaler_bytes(std::int64_t first) {
    std::vector<ComplexByteEntry> group;
    for (std::int64_t byte = first; byte < first + 4; ++byte) {
      std::vector<Entry> entries;
      if (byte < first + 3) {
        entries.push_back(value("UInt8", byte, chance(0.5) ? "0" : ""));
      } else {
        entries.push_back(value("Int8", byte, "0"));
      }
      if (chance(0.15)) entries.push_back(value("", byte, "3"));  // not selected
      group.push_back({std::to_string(byte), std::move(entries)});
    }
    return group;
  }

  std::vector<ComplexByteEntry> flag_bytes(std::int64_t first) {
    std::vector<ComplexByteEntry> group;
    for (std::int64_t byte = first; byte < first + 4; ++byte) {
      std::vector<Entry> entries;
      // Two booleans in the first byte make the slot a set of flags whatever the others hold.
      for (const int bit : bits(byte == first ? 2 : pick(3))) entries.push_back(value("boolean", byte, std::to_string(bit)));
      // A byte that drew no booleans still gets one entry without a type, so its list is never
      // empty.
      if (entries.empty() || chance(0.2)) entries.push_back(value("", byte, ""));
      group.push_back({std::to_string(byte), std::move(entries)});
    }
    return group;
  }

  // Entries of a range count bytes from its start, unlike the absolute numbers in `flag_bytes`: in
  // "12-15", relative byte 2 is byte 14.
  ComplexByteEntry flag_range(std::int64_t first) {
    std::vector<Entry> entries;
    for (std::int64_t relative = 0; relative < 4; ++relative) {
      for (const int bit : bits(relative == 0 ? 2 : pick(3))) entries.push_back(value("boolean", relative, std::to_string(bit)));
    }
    return {fmt::format("{}-{}", first, first + 3), std::move(entries)};
  }

  std::vector<ComplexByteEntry> v1_slot(std::int64_t first) {
    if (chance(0.5)) return {{fmt::format("{}-{}", first, first + 1), std::vector{value("UInt16", first, "16")}}};
    std::vector<Entry> entries;
    for (std::int64_t relative = 0; relative < 3; ++relative) {
      if (chance(0.7)) entries.push_back(value("UInt8", relative, "0"));
    }
    // Keeps at least one value beside the scale when all three draws fail.
    if (entries.empty()) entries.push_back(value("UInt8", 0, "0"));
    entries.push_back(value("Int8", 3, "0"));
    return {{fmt::format("{}-{}", first, first + 3), std::move(entries)}};
  }

  void add_status_bits(std::vector<std::vector<ComplexByteEntry>>& pieces) {
    for (std::int64_t byte = 16; byte <= 19; ++byte) {
      std::vector<Entry> entries;
      for (const auto& row : statusBitKeys) {
        // Only byte and bit pairs found in the table are used, as no other boolean is valid in
        // "v1". Bytes where nothing was drawn are left out.
        if (row.Byte == byte && chance(0.3)) entries.push_back(value("boolean", byte, std::to_string(row.Bit)));
      }
      if (!entries.empty()) pieces.push_back({{std::to_string(byte), std::move(entries)}});
    }
  }

  // The pointer is valid only until the body or the entry list holding it changes size; null means
  // no byte entry has any entries.
  Entry* any_entry(std::vector<ComplexByteEntry>& body) {
    std::vector<Entry*> all;
    for (auto& byteEntry : body) {
      if (!byteEntry.Entries) continue;
      for (auto& e : *byteEntry.Entries) all.push_back(&e);
    }
    return all.empty() ? nullptr : all[pick(all.size())];
  }

  // Needs a body that is not empty. The result can still be sound, since the tables also hold
  // valid values and a swap or a copied title may pick the same element twice. Each case either
  // writes through `e` or resizes a list, never both, so the pointer is not used after it could
  // dangle.
  void mutate_once(std::vector<ComplexByteEntry>& body, std::string& version) {
    static constexpr std::array<std::string_view, 11> kTypes = {
        "Float 64", "float32", "bool", "uint8", "Int16", "", "UInt8", "boolean", "Float 32", "UInt16", "Int8"};
    static constexpr std::array<std::string_view, 9> kBits = {"9", "-1", "abc", "3", "8", "16", "0", "", "7"};
    static constexpr std::array<std::string_view, 12> kBytes = {"200", "x-y", "1-2-3", "3-0", "2-5",  "0-1",
                                                                "28-31", "-5", "16", "7", "12-15", "4"};
    static constexpr std::array<std::string_view, 5> kVersions = {"v1", "v2", "v3", "V2", ""};
    static constexpr std::array<std::string_view, 4> kKeys = {"Slot 7", "Slot1", "Slot 8",
                                                              "Status Bits Main-Alarm a-RMS Magnitude Status"};
    ComplexByteEntry& byteEntry = body[pick(body.size())];
    Entry* e = any_entry(body);
    switch (pick(13)) {
      case 0: if (e) e->DataType = std::string(one_of(kTypes)); break;
      case 1: if (e) e->BitNumber = std::string(one_of(kBits)); break;
      case 2: byteEntry.ByteNumber = std::string(one_of(kBytes)); break;
      // Reaches 39, past the last process data byte, 31.
      case 3: if (e) e->ByteNumber = static_cast<std::int64_t>(pick(40)); break;
      case 4: if (Entry* other = any_entry(body); e && other) e->TitleKey = other->TitleKey; break;
      // Repeats the first entry whole, so its title, byte and bit all occur twice.
      case 5: if (byteEntry.Entries && !byteEntry.Entries->empty()) byteEntry.Entries->push_back(byteEntry.Entries->front()); break;
      case 6: body.erase(body.begin() + static_cast<std::ptrdiff_t>(pick(body.size()))); break;
      // The byte is drawn from 0 to 31 without regard to what is present, so it may overlap a slot
      // already described.
      case 7: body.push_back({std::to_string(pick(32)), std::vector{value("UInt8", 0, "0")}}); break;
      case 8: std::swap(body[pick(body.size())], body[pick(body.size())]); break;
      case 9: version = std::string(one_of(kVersions)); break;
      case 10: if (e) e->TitleKey = std::string(one_of(kKeys)); break;
      // Entries without a type declare no value, so this silences the whole byte entry without
      // removing it.
      case 11: if (byteEntry.Entries) for (Entry& x : *byteEntry.Entries) x.DataType.clear(); break;
      default: if (e) e->TitleKey.clear(); break;
    }
  }

  std::mt19937 rng_;
  int titles_ = 0;
};

}  // namespace trelvo::test::layout
