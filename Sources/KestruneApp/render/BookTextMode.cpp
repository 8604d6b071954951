// Book-text mode: what a render of the book would say, without speaking it.
#include "render/BookTextMode.hpp"

#include <unistd.h>

#include <cstdio>
#include <exception>
#include <nlohmann/json.hpp>
#include <string>

#include "books/BookText.hpp"

namespace kestrune::app {
namespace {

constexpr std::string_view usage = "usage: Kestrune --book-text <book>";

int fail(const std::string& reason) {
  std::fprintf(stderr, "error: %s\n", reason.c_str());
  return 1;
}

}  // namespace

int runBookText(const std::vector<std::string_view>& arguments) {
  // Needs exactly two arguments, the mode's option and the book; a book path that is empty or
  // starts with "--" gets the usage line.
  if (arguments.size() != 2 || arguments[1].empty() || arguments[1].starts_with("--")) return fail(std::string(usage));
  try {
    auto book = readBook(std::string(arguments[1]));
    if (!book) return fail(book.reason());
    nlohmann::ordered_json chapters = nlohmann::ordered_json::array();
    for (const Chapter& chapter : book->chapters) chapters.push_back({{"title", chapter.title}, {"text", chapter.text}});
    // Stays JSON null when the book has no author.
    nlohmann::ordered_json author = nullptr;
    if (book->author) author = *book->author;
    nlohmann::ordered_json document = {{"title", book->title}, {"author", std::move(author)}, {"chapters", std::move(chapters)}};
    // Printed compact on one line with a final line end; non-ASCII text stays UTF-8, and invalid
    // UTF-8 is replaced instead of throwing.
    const std::string text = document.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
    if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size() || std::fflush(stdout) != 0) {
      return fail("cannot write the book's text to standard output");
    }
    return 0;
  } catch (const std::exception& error) {
    return fail(std::string("unexpected failure: ") + error.what());
  }
}

}  // namespace kestrune::app
