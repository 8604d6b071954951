#include "books/EpubReader.hpp"

#include <algorithm>
#include <map>
#include <set>
#include <vector>

#include "books/HtmlText.hpp"
#include "books/TextCleanup.hpp"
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
  std::map<std::string, ManifestItem> manifest;  // by id
  std::vector<std::string> spine;                // member names, reading order
  std::string navPath;                           // EPUB 3 navigation document, or ""
  std::string ncxPath;                           // EPUB 2 table of contents, or ""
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
  if (const xmlNode* title = findElement(root, "title")) package.title = collapseSpaces(textContent(title));
  if (const xmlNode* manifest = findElement(root, "manifest")) {
    for (const xmlNode* item = manifest->children; item; item = item->next) {
      if (localName(item) != "item") continue;
      ManifestItem entry{resolveArchivePath(base, attribute(item, "href")), attribute(item, "media-type"),
                         attribute(item, "properties")};
      if (hasWord(entry.properties, "nav")) package.navPath = entry.path;
      package.manifest[attribute(item, "id")] = std::move(entry);
    }
  }
  const xmlNode* spine = findElement(root, "spine");
  if (!spine) return Failure{"no spine in " + opfPath};
  if (const auto ncx = package.manifest.find(attribute(spine, "toc")); ncx != package.manifest.end()) {
    package.ncxPath = ncx->second.path;
  }
  std::set<std::string> listed;
  for (const xmlNode* ref = spine->children; ref; ref = ref->next) {
    if (localName(ref) != "itemref") continue;
    const auto item = package.manifest.find(attribute(ref, "idref"));
    if (item == package.manifest.end()) continue;
    const std::string& type = item->second.mediaType;
    // A part the spine lists again is read once, in its first place.
    const bool text = type == "application/xhtml+xml" || type == "text/html" || type == "application/x-dtbook+xml";
    if (text && listed.insert(item->second.path).second) package.spine.push_back(item->second.path);
  }
  return package;
}

/// Table-of-contents titles by member name (the first entry pointing into
/// a member names it).
using TocTitles = std::map<std::string, std::string>;

void addTitle(TocTitles& titles, const std::string& base, const std::string& href, const std::string& label) {
  const std::string title = collapseSpaces(label);
  if (title.empty() || href.empty()) return;
  titles.emplace(resolveArchivePath(base, href), title);
}

void navTitles(const xmlNode* node, const std::string& base, TocTitles& titles) {
  walkTree(
      node,
      [&](const xmlNode* at) {
        if (localName(at) == "a") addTitle(titles, base, attribute(at, "href"), textContent(at));
        return true;
      },
      [](const xmlNode*) {});
}

void ncxTitles(const xmlNode* node, const std::string& base, TocTitles& titles) {
  walkTree(
      node,
      [&](const xmlNode* at) {
        if (localName(at) == "navPoint") {
          const xmlNode* label = findElement(at->children, "navLabel");
          const xmlNode* content = findElement(at->children, "content");
          if (label && content) addTitle(titles, base, attribute(content, "src"), textContent(label));
        }
        return true;
      },
      [](const xmlNode*) {});
}

/// The table of contents; none when it is missing or unreadable. The nav
/// document, when the spine lists it too, is kept parsed in `parsed` for
/// its turn, so that it is read once.
TocTitles readToc(ZipArchive& zip, const Package& package, BookBudget& budget,
                  std::map<std::string, XmlDocument>& parsed) {
  TocTitles titles;
  if (!package.navPath.empty()) {
    if (auto bytes = zip.read(package.navPath, budget)) {
      if (auto nav = parseHtml(*bytes, package.navPath, budget)) {
        const xmlNode* root = xmlDocGetRootElement(nav->get());
        // The nav element typed "toc"; other navs (landmarks, page lists)
        // do not name chapters.
        const xmlNode* toc = nullptr;
        for (const xmlNode* n = findElement(root, "nav"); n; n = findElement(n->next, "nav")) {
          if (hasWord(attribute(n, "type"), "toc")) {
            toc = n;
            break;
          }
        }
        if (toc) navTitles(toc->children, folderOf(package.navPath), titles);
        if (std::find(package.spine.begin(), package.spine.end(), package.navPath) != package.spine.end()) {
          parsed.emplace(package.navPath, std::move(*nav));
        }
      }
    }
  }
  if (titles.empty() && !package.ncxPath.empty()) {
    if (auto bytes = zip.read(package.ncxPath, budget)) {
      if (auto ncx = parseXml(*bytes, package.ncxPath, budget)) {
        ncxTitles(xmlDocGetRootElement(ncx->get()), folderOf(package.ncxPath), titles);
      }
    }
  }
  return titles;
}

std::string joinBlocks(const std::vector<Block>& blocks, std::size_t from) {
  std::string text;
  for (std::size_t i = from; i < blocks.size(); ++i) {
    if (!text.empty()) text += "\n\n";
    text += blocks[i].text;
  }
  return text;
}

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
  std::map<std::string, XmlDocument> parsed;
  const TocTitles toc = readToc(*zip, *package, budget, parsed);
  if (budget.overrun()) return Failure{*budget.overrun()};
  std::size_t tocText = 0;
  for (const auto& [member, title] : toc) tocText += title.size();
  if (auto charged = budget.chargeText(tocText + package->title.size()); !charged) return Failure{charged.reason()};
  const std::string bookTitle = package->title.empty() ? bookTitleFromPath(path) : package->title;

  std::vector<Chapter> chapters;
  for (const std::string& member : package->spine) {
    XmlDocument document;
    if (auto kept = parsed.extract(member)) {
      document = std::move(kept.mapped());
    } else {
      auto bytes = zip->read(member, budget);
      if (!bytes) return Failure{"damaged EPUB: " + bytes.reason()};
      auto read = parseHtml(*bytes, member, budget);
      if (budget.overrun()) return Failure{*budget.overrun()};
      if (!read) continue;  // an unreadable part is skipped, not the book
      document = std::move(*read);
    }
    std::vector<Block> blocks = blocksFromHtml(xmlDocGetRootElement(document.get()));
    document.reset();
    std::size_t blockText = 0;
    for (const Block& block : blocks) blockText += block.text.size();
    if (auto charged = budget.chargeText(blockText); !charged) return Failure{charged.reason()};

    std::string title;
    if (const auto entry = toc.find(member); entry != toc.end()) title = entry->second;
    std::size_t firstHeading = blocks.size();
    for (std::size_t i = 0; i < blocks.size(); ++i) {
      if (blocks[i].headingLevel > 0) {
        firstHeading = i;
        break;
      }
    }
    if (title.empty() && firstHeading < blocks.size()) title = blocks[firstHeading].text;
    // The renderer speaks the title itself, so a heading that repeats it at
    // the top of the part is dropped from the body.
    const bool headingIsTitle = firstHeading == 0 && !blocks.empty() && blocks[0].text == title;
    const std::string text = joinBlocks(blocks, headingIsTitle ? 1 : 0);
    if (!hasText(text)) continue;
    if (title.empty() && !chapters.empty()) {
      chapters.back().text += "\n\n" + text;  // an untitled part continues the chapter before it
      continue;
    }
    chapters.push_back({title.empty() ? bookTitle : title, text});
  }
  return Book{bookTitle, std::move(chapters)};
}

}  // namespace kestrune::app
