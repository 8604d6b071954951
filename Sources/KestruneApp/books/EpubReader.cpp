#include "books/EpubReader.hpp"

#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <vector>

#include "books/HtmlText.hpp"
#include "books/TextCleanup.hpp"
#include "books/ContentsLists.hpp"
#include "books/XmlTree.hpp"
#include "books/ZipArchive.hpp"

namespace kestrune::app {
namespace {

struct ManifestItem {
  std::string path;  // member name in the archive
  std::string mediaType;
  std::string properties;
};

struct Package {
  std::string title;
  std::optional<std::string> author;
  std::string coverPath;                         // member name of the cover image, or ""
  std::string coverType;                         // its media type
  std::map<std::string, ManifestItem> manifest;  // by id
  std::vector<std::string> spine;                // member names, reading order
  std::string navPath;                           // EPUB 3 navigation document, or ""
  std::string ncxPath;                           // EPUB 2 table of contents, or ""
};

/// One entry of the table of contents: where it points and its title.
struct TocEntry {
  std::string member;
  std::string fragment;
  std::string title;
  int depth = 0;  // 0 for the top level
};

std::string folderOf(std::string_view member) {
  const auto slash = member.rfind('/');
  return slash == std::string_view::npos ? "" : std::string(member.substr(0, slash + 1));
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool hasWord(std::string_view list, std::string_view word) {
  std::size_t start = 0;
  while (start < list.size()) {
    const std::size_t end = std::min(list.find(' ', start), list.size());
    if (list.substr(start, end - start) == word) return true;
    start = end + 1;
  }
  return false;
}

bool isImage(std::string_view type) { return type == "image/jpeg" || type == "image/png"; }

/// The creators of the book (dc:creator), in order, joined by commas.
std::optional<std::string> creators(const xmlNode* metadata) {
  std::string joined;
  for (const xmlNode* node = metadata ? metadata->children : nullptr; node; node = node->next) {
    if (localName(node) != "creator") continue;
    const std::string role = attribute(node, "role");
    if (!role.empty() && role != "aut") continue;
    if (std::string name = collapseSpaces(textContent(node)); !name.empty()) {
      joined += (joined.empty() ? "" : ", ") + name;
    }
  }
  if (joined.empty()) return std::nullopt;
  return joined;
}

/// The cover image: the item marked cover-image (EPUB 3), else the one the
/// `<meta name="cover">` names (EPUB 2).
void findCover(const xmlNode* metadata, Package& package) {
  const ManifestItem* cover = nullptr;
  for (const auto& [id, item] : package.manifest) {
    if (hasWord(item.properties, "cover-image") && isImage(item.mediaType)) cover = &item;
  }
  for (const xmlNode* node = metadata ? metadata->children : nullptr; node && !cover; node = node->next) {
    if (localName(node) != "meta" || attribute(node, "name") != "cover") continue;
    if (const auto item = package.manifest.find(attribute(node, "content")); item != package.manifest.end()) {
      if (isImage(item->second.mediaType)) cover = &item->second;
    }
  }
  if (cover) {
    package.coverPath = cover->path;
    package.coverType = cover->mediaType;
  }
}

Outcome<Package> readPackage(ZipArchive& zip, BookBudget& budget) {
  auto container = zip.read("META-INF/container.xml", budget);
  if (!container) return Failure{container.reason()};
  auto containerXml = parseXml(*container, "META-INF/container.xml", budget);
  if (!containerXml) return Failure{containerXml.reason()};
  const xmlNode* rootfile = findElement(xmlDocGetRootElement(containerXml->get()), "rootfile");
  const std::string opfPath = rootfile ? resolveArchivePath("", attribute(rootfile, "full-path")) : "";
  if (opfPath.empty()) return Failure{"no package document named in META-INF/container.xml"};

  auto opf = zip.read(opfPath, budget);
  if (!opf) return Failure{opf.reason()};
  auto opfXml = parseXml(*opf, opfPath, budget);
  if (!opfXml) return Failure{opfXml.reason()};
  const xmlNode* root = xmlDocGetRootElement(opfXml->get());
  const std::string base = folderOf(opfPath);

  Package package;
  const xmlNode* metadata = findElement(root, "metadata");
  if (const xmlNode* title = findElement(root, "title")) package.title = collapseSpaces(textContent(title));
  package.author = creators(metadata);
  if (const xmlNode* manifest = findElement(root, "manifest")) {
    for (const xmlNode* item = manifest->children; item; item = item->next) {
      if (localName(item) != "item") continue;
      ManifestItem entry{resolveArchivePath(base, attribute(item, "href")), attribute(item, "media-type"),
                         attribute(item, "properties")};
      if (hasWord(entry.properties, "nav")) package.navPath = entry.path;
      package.manifest[attribute(item, "id")] = std::move(entry);
    }
  }
  findCover(metadata, package);
  const xmlNode* spine = findElement(root, "spine");
  if (!spine) return Failure{"no spine in " + opfPath};
  if (const auto ncx = package.manifest.find(attribute(spine, "toc")); ncx != package.manifest.end()) {
    package.ncxPath = ncx->second.path;
  }
  // The nav document is read as the table of contents, never as text.
  std::set<std::string> listed{package.navPath};
  for (const xmlNode* ref = spine->children; ref; ref = ref->next) {
    if (localName(ref) != "itemref") continue;
    // Parts out of the reading order (other languages, pop-up notes) are
    // not read.
    if (attribute(ref, "linear") == "no") continue;
    const auto item = package.manifest.find(attribute(ref, "idref"));
    if (item == package.manifest.end()) continue;
    const std::string& type = item->second.mediaType;
    // A part the spine lists again is read once, in its first place.
    const bool text = type == "application/xhtml+xml" || type == "text/html" || type == "application/x-dtbook+xml";
    if (text && listed.insert(item->second.path).second) package.spine.push_back(item->second.path);
  }
  return package;
}

void addEntry(std::vector<TocEntry>& entries, const std::string& base, const std::string& href,
              const std::string& label, int depth) {
  std::string title = collapseSpaces(label);
  if (title.empty() || href.empty()) return;
  const auto hash = href.find('#');
  entries.push_back({resolveArchivePath(base, href), hash == std::string::npos ? "" : href.substr(hash + 1),
                     std::move(title), std::max(depth, 0)});
}

void navEntries(const xmlNode* node, const std::string& base, std::vector<TocEntry>& entries) {
  int lists = 0;
  walkTree(
      node,
      [&](const xmlNode* at) {
        const std::string_view name = localName(at);
        if (name == "ol" || name == "ul") ++lists;
        if (name == "a") addEntry(entries, base, attribute(at, "href"), textContent(at), lists - 1);
        return name != "a";
      },
      [&](const xmlNode* at) {
        const std::string_view name = localName(at);
        if (name == "ol" || name == "ul") --lists;
      });
}

void ncxEntries(const xmlNode* node, const std::string& base, std::vector<TocEntry>& entries) {
  int depth = -1;
  walkTree(
      node,
      [&](const xmlNode* at) {
        if (localName(at) != "navPoint") return true;
        ++depth;
        const xmlNode* label = findElement(at->children, "navLabel");
        const xmlNode* content = findElement(at->children, "content");
        if (label && content) addEntry(entries, base, attribute(content, "src"), textContent(label), depth);
        return true;
      },
      [&](const xmlNode* at) {
        if (localName(at) == "navPoint") --depth;
      });
}

/// The table of contents in document order: the nav document's "toc" nav,
/// else the NCX; empty when both are missing or unreadable.
std::vector<TocEntry> readToc(ZipArchive& zip, const Package& package, BookBudget& budget) {
  std::vector<TocEntry> entries;
  if (!package.navPath.empty()) {
    if (auto bytes = zip.read(package.navPath, budget)) {
      if (auto nav = parseHtml(*bytes, package.navPath, budget)) {
        const xmlNode* root = xmlDocGetRootElement(nav->get());
        // The nav element typed "toc"; other navs (landmarks, page lists)
        // do not name chapters.
        for (const xmlNode* n = findElement(root, "nav"); n; n = findElement(n->next, "nav")) {
          if (hasWord(attribute(n, "type"), "toc")) {
            navEntries(n->children, folderOf(package.navPath), entries);
            break;
          }
        }
      }
    }
  }
  if (entries.empty() && !package.ncxPath.empty()) {
    if (auto bytes = zip.read(package.ncxPath, budget)) {
      if (auto ncx = parseXml(*bytes, package.ncxPath, budget)) {
        ncxEntries(xmlDocGetRootElement(ncx->get()), folderOf(package.ncxPath), entries);
      }
    }
  }
  return entries;
}

/// The entries that start chapters: those into parts that are read, down to
/// the chapter level: the top level, or deeper while there are fewer than
/// four entries down to it (a book title or a few parts above the
/// chapters). Entries at the same place keep the first.
std::map<std::string, std::vector<TocEntry>> chapterStarts(const std::vector<TocEntry>& entries,
                                                           const std::vector<std::string>& spine) {
  const std::set<std::string> read(spine.begin(), spine.end());
  std::vector<const TocEntry*> resolved;
  int deepest = 0;
  for (const TocEntry& entry : entries) {
    if (!read.count(entry.member)) continue;
    resolved.push_back(&entry);
    deepest = std::max(deepest, entry.depth);
  }
  int level = 0;
  while (level < deepest &&
         std::count_if(resolved.begin(), resolved.end(), [&](const TocEntry* e) { return e->depth <= level; }) < 4) {
    ++level;
  }
  std::map<std::string, std::vector<TocEntry>> starts;
  std::set<std::pair<std::string, std::string>> places;
  for (const TocEntry* entry : resolved) {
    if (entry->depth <= level && places.emplace(entry->member, entry->fragment).second) {
      starts[entry->member].push_back(*entry);
    }
  }
  return starts;
}

/// Letters and digits of `text`, lower-cased: titles compared so.
std::string titleKey(std::string_view text) {
  std::string key;
  for (char c : text) {
    if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || static_cast<unsigned char>(c) >= 0x80) key.push_back(c);
    if (c >= 'A' && c <= 'Z') key.push_back(static_cast<char>(c - 'A' + 'a'));
  }
  return key;
}

/// Whether a heading says the chapter's title (maybe with or without its
/// number): the renderer speaks the title itself.
bool headingRepeatsTitle(std::string_view heading, std::string_view title) {
  const std::string a = titleKey(heading);
  const std::string b = titleKey(title);
  if (a.empty() || b.empty()) return false;
  return a == b || a.ends_with(b) || b.ends_with(a);
}

/// A record of the book's metadata, as some writers add a page of it
/// ("Title: …", "Author: …", "Rights: …", "Generated by: …"): at least three
/// paragraphs, most of them a short label and a colon, one naming the book.
bool isMetadataPage(const HtmlText& text, std::string_view bookTitle) {
  std::size_t labelled = 0;
  bool namesBook = false;
  for (const Block& block : text.blocks) {
    const auto colon = block.text.find(": ");
    const std::string_view label = std::string_view(block.text).substr(0, colon);
    const bool isLabel = colon != std::string::npos && colon > 0 && colon <= 30 &&
                         std::count(label.begin(), label.end(), ' ') < 3 && label[0] >= 'A' && label[0] <= 'Z';
    labelled += isLabel ? 1 : 0;
    namesBook = namesBook || (isLabel && !bookTitle.empty() && block.text.find(bookTitle) != std::string::npos);
  }
  return text.blocks.size() >= 3 && labelled * 2 > text.blocks.size() && namesBook;
}

/// Chapters as they are read: a title, then paragraphs; one without any
/// (a part's title page) gives its title to the next, unless it is the
/// book's own title.
class ChapterList {
 public:
  explicit ChapterList(std::string bookTitle) : bookTitle_(std::move(bookTitle)) {}

  void begin(std::string title) {
    close();
    title_ = std::move(title);
    open_ = true;
  }
  bool isOpen() const { return open_; }
  /// Adds a paragraph; a heading that repeats the title at the top is left out.
  void add(const Block& block) {
    if (paragraphs_.empty() && block.headingLevel > 0 && headingRepeatsTitle(block.text, title_)) return;
    paragraphs_.push_back(block.text);
  }
  std::vector<Chapter> take() {
    close();
    return std::move(chapters_);
  }

 private:
  void close() {
    if (!open_) return;
    open_ = false;
    std::string text;
    for (const std::string& paragraph : paragraphs_) text += (text.empty() ? "" : "\n\n") + paragraph;
    paragraphs_.clear();
    if (!hasText(text)) {
      const bool bookTitle = !titleKey(bookTitle_).empty() && titleKey(title_).starts_with(titleKey(bookTitle_));
      if (!bookTitle && !headingRepeatsTitle(title_, prefix_)) {
        prefix_ = prefix_.empty() ? title_ : prefix_ + ": " + title_;
      }
      return;
    }
    std::string title = std::move(title_);
    // A part's title before its first chapter's, unless that says it already
    // ("The Storm" and "The Storm: Before Dusk").
    if (!prefix_.empty() && !headingRepeatsTitle(title, prefix_) && !titleKey(title).starts_with(titleKey(prefix_))) {
      title = prefix_ + ": " + title;
    }
    prefix_.clear();
    chapters_.push_back({std::move(title), std::move(text)});
  }

  std::string bookTitle_;
  std::vector<Chapter> chapters_;
  std::string title_;
  std::vector<std::string> paragraphs_;
  std::string prefix_;  // titles of chapters that had no text
  bool open_ = false;
};

}  // namespace

std::string resolveArchivePath(std::string_view base, std::string_view href) {
  if (const auto hash = href.find('#'); hash != std::string_view::npos) href = href.substr(0, hash);
  std::string decoded;
  for (std::size_t i = 0; i < href.size(); ++i) {
    if (href[i] == '%' && i + 2 < href.size() && hexValue(href[i + 1]) >= 0 && hexValue(href[i + 2]) >= 0) {
      decoded.push_back(static_cast<char>(hexValue(href[i + 1]) * 16 + hexValue(href[i + 2])));
      i += 2;
    } else {
      decoded.push_back(href[i]);
    }
  }
  if (decoded.empty()) return {};
  const std::string joined = decoded.starts_with('/') ? decoded.substr(1) : std::string(base) + decoded;
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (start <= joined.size()) {
    const std::size_t end = std::min(joined.find('/', start), joined.size());
    const std::string part = joined.substr(start, end - start);
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    start = end + 1;
  }
  std::string path;
  for (const std::string& part : parts) path += (path.empty() ? "" : "/") + part;
  return path;
}

Outcome<Book> readEpub(const std::string& path, BookBudget& budget) {
  auto zip = ZipArchive::open(path);
  if (!zip) return Failure{zip.reason()};
  auto package = readPackage(*zip, budget);
  if (!package) return Failure{"not a valid EPUB: " + package.reason()};
  std::vector<TocEntry> toc = readToc(*zip, *package, budget);
  if (budget.overrun()) return Failure{*budget.overrun()};
  std::size_t tocText = 0;
  for (const TocEntry& entry : toc) tocText += entry.title.size();
  if (auto charged = budget.chargeText(tocText + package->title.size()); !charged) return Failure{charged.reason()};
  const std::string bookTitle = package->title.empty() ? bookTitleFromPath(path) : package->title;

  // Every part's text first: what the pages repeat is told across them.
  std::vector<std::string> members;  // of the parts read, with their text in pages
  std::vector<HtmlText> pages;
  for (const std::string& member : package->spine) {
    auto bytes = zip->read(member, budget);
    if (!bytes) return Failure{"damaged EPUB: " + bytes.reason()};
    auto document = parseHtml(*bytes, member, budget);
    if (budget.overrun()) return Failure{*budget.overrun()};
    if (!document) continue;  // an unreadable part is skipped, not the book
    HtmlText text = readHtmlText(xmlDocGetRootElement(document->get()));
    document->reset();
    if (auto charged = budget.chargeText(text.textBytes); !charged) return Failure{charged.reason()};
    pages.push_back(std::move(text));
    members.push_back(member);
  }
  const WebPageFurniture furniture = webPageFurniture(pages);
  // Entries that name no chapter: a mark without words ("*", a note's), or
  // the pages' navigation ("Download the ebook").
  std::vector<TocEntry> named;
  for (TocEntry& entry : toc) {
    if (!titleKey(entry.title).empty() && !furniture.navigation.contains(entry.title)) named.push_back(std::move(entry));
  }
  const auto starts = chapterStarts(named, package->spine);
  // A table of contents that names few of the parts (its links broken, or
  // none at all): each part with a heading is a chapter of its own.
  const bool headingsStart = starts.size() * 2 < package->spine.size();

  ChapterList chapters(bookTitle);
  for (std::size_t part = 0; part < members.size(); ++part) {
    const std::string& member = members[part];
    HtmlText& text = pages[part];
    const std::vector<bool>& skip = furniture.skip[part];
    // A record of the book's metadata after its text is not read.
    if (part > 0 && isMetadataPage(text, package->title)) continue;
    // A page that is mostly a table of contents keeps only its paragraphs
    // that are not links: a title page's words above its contents list.
    const bool contentsPage = isContentsPage(text);
    if (contentsPage) {
      bool prose = false;
      for (std::size_t i = 0; i < text.blocks.size() && !prose; ++i) {
        prose = text.blocks[i].headingLevel == 0 && !text.linkOnly[i];
      }
      if (!prose) continue;  // only a table of contents, with its heading
    }

    // Where chapters begin in this part, by block index.
    std::vector<std::pair<std::size_t, std::string>> cuts;
    if (const auto found = starts.find(member); found != starts.end()) {
      for (const TocEntry& entry : found->second) {
        // An entry for the contents page itself starts no chapter: what the
        // page has besides links belongs to the front matter around it.
        if (isContentsLabel(entry.title) ||
            (contentsPage && titleKey(entry.title).find("contents") != std::string::npos)) {
          continue;
        }
        const auto anchor = entry.fragment.empty() ? text.anchors.end() : text.anchors.find(entry.fragment);
        cuts.emplace_back(anchor == text.anchors.end() ? 0 : anchor->second, entry.title);
      }
      std::stable_sort(cuts.begin(), cuts.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    } else if (headingsStart && !contentsPage) {
      for (const Block& block : text.blocks) {
        if (block.headingLevel > 0) {
          cuts.emplace_back(0, block.text);
          break;
        }
      }
    }
    std::size_t next = 0;
    for (std::size_t i = 0; i <= text.blocks.size(); ++i) {
      while (next < cuts.size() && cuts[next].first == i) chapters.begin(std::move(cuts[next++].second));
      if (i == text.blocks.size()) break;
      if (contentsPage && (text.linkOnly[i] || text.blocks[i].headingLevel > 0)) continue;
      if (skip[i]) continue;
      if (!chapters.isOpen()) chapters.begin(bookTitle);
      chapters.add(text.blocks[i]);
    }
  }

  Book book{bookTitle, chapters.take(), package->author};
  if (!package->coverPath.empty()) {
    // A cover that cannot be read leaves the book without one.
    if (auto image = zip->read(package->coverPath, budget)) book.cover = Cover{package->coverType, std::move(*image)};
  }
  return book;
}

}  // namespace kestrune::app
