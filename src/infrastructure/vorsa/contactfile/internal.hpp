// Shared by the two readers and writers.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "application/vorsa/contacts/contacts.hpp"

namespace tovu::contactfile::detail {

base::Result<std::vector<contacts::Card>> DecodeCSV(std::string_view text);
std::string EncodeCSV(const std::vector<contacts::Card>& cards);
base::Result<std::vector<contacts::Card>> DecodeVCard(std::string_view text);
std::string EncodeVCard(const std::vector<contacts::Card>& cards);

std::string UpperAscii(std::string_view s);
// Splits at Unicode white space and joins the pieces with one blank.
std::string CollapseSpace(std::string_view s);

}  // namespace tovu::contactfile::detail
