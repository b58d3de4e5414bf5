// Contact files as the contact service sees them: the card record that
// travels between a file and the address book, and the codec that reads and
// writes the file formats. Cards are not validated here; the import judges
// each one.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace tovu::contacts {

// The bytes are not a contact file of the named format.
inline const base::Sentinel ErrNotContactFile{"contacts: not a contact file"};
// More than the byte ceiling, or more than the card ceiling.
inline const base::Sentinel ErrFileTooLarge{"contacts: file too large"};

inline constexpr std::size_t kMaxFileBytes = 16777216;
inline constexpr int kMaxCards = 20000;

// "csv" or "vcard", exactly.
using Format = std::string;
inline constexpr std::string_view kFormatCSV = "csv";
inline constexpr std::string_view kFormatVCard = "vcard";

struct MethodInput {
  std::string Kind;   // "sip", "tel" or "email" as the readers produce them
  std::string Value;  // as found
  bool Primary = false;

  friend bool operator==(const MethodInput&, const MethodInput&) = default;
};

// One contact as a file carries it.
struct Card {
  std::string Name;
  std::string Org;
  std::string Note;
  bool Favorite = false;
  std::string Group;  // a group name; empty: none
  std::vector<MethodInput> Methods;

  friend bool operator==(const Card&, const Card&) = default;
};


// Keeps no state; safe from any number of threads at once.
class Codec {
 public:
  virtual ~Codec() = default;
  // The cards in file order, or an error and no cards.
  virtual base::Result<std::vector<Card>> Decode(std::string_view data, std::string_view format) const = 0;
  virtual base::Result<std::string> Encode(const std::vector<Card>& cards, std::string_view format) const = 0;
};

}  // namespace tovu::contacts
