/*
 * Keeps a book's running totals of data read, text yielded and markup nodes parsed, and holds the
 * first limit passed. Each charge first returns that stored reason if there is one. It then
 * compares the request with what is left (limit minus used) instead of adding first, so the sum
 * cannot overflow. A refused charge leaves its total unchanged.
 */
#include "books/BookBudget.hpp"

namespace kestrune::app {

// Picks the largest unit that divides exactly: 128 << 20 gives "128 MiB", 3 MiB plus 1024 gives
// "3073 KiB", and 1536 gives "1536 bytes".
std::string byteCountText(std::size_t bytes) {
  if (bytes >= (std::size_t{1} << 20) && bytes % (std::size_t{1} << 20) == 0) {
    return std::to_string(bytes >> 20) + " MiB";
  }
  if (bytes >= 1024 && bytes % 1024 == 0) return std::to_string(bytes >> 10) + " KiB";
  return std::to_string(bytes) + " bytes";
}

Failure BookBudget::refuse(std::string reason) {
  // Only the first reason is kept, so every later refusal reports the first overrun, not its own.
  if (!overrun_) overrun_ = std::move(reason);
  return Failure{*overrun_};
}

Outcome<> BookBudget::chargeData(std::size_t bytes, std::string_view what) {
  if (overrun_) return Failure{*overrun_};
  if (bytes > limits_.dataBytes - data_) return refuse(dataTooLarge(what));
  data_ += bytes;
  return Ok{};
}

Outcome<> BookBudget::chargeText(std::size_t bytes) {
  if (overrun_) return Failure{*overrun_};
  if (bytes > limits_.textBytes - text_) return refuse(textTooLong());
  text_ += bytes;
  return Ok{};
}

Outcome<> BookBudget::chargeNodes(std::size_t count, std::string_view what) {
  if (overrun_) return Failure{*overrun_};
  if (count > limits_.markupNodes - nodes_) return refuse(tooManyNodes(what));
  nodes_ += count;
  return Ok{};
}

Outcome<> BookBudget::checkNesting(std::size_t depth, std::string_view what) {
  if (overrun_) return Failure{*overrun_};
  // A depth equal to the limit passes: with nesting 200, depth 200 is fine and 201 fails.
  if (depth > limits_.nesting) return refuse(nestedTooDeeply(what));
  return Ok{};
}

std::string BookBudget::dataTooLarge(std::string_view what) const {
  return "the book is too large: reading " + std::string(what) + " takes it past " +
         byteCountText(limits_.dataBytes);
}

std::string BookBudget::textTooLong() const {
  return "the book's text is too long: it passes " + byteCountText(limits_.textBytes);
}

std::string BookBudget::tooManyNodes(std::string_view what) const {
  return "the book's markup is too large: " + std::string(what) + " takes it past " +
         std::to_string(limits_.markupNodes) + " elements and text pieces";
}

std::string BookBudget::nestedTooDeeply(std::string_view what) const {
  return std::string(what) + " is nested too deeply (more than " + std::to_string(limits_.nesting) + " levels)";
}

}  // namespace kestrune::app
