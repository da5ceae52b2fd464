#include "converter/converter.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <random>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>

#include "converter/banded_png.h"
#include "converter/mupdf.h"
#include "converter/workers.h"

namespace fs = std::filesystem;

namespace tarnwick {
namespace {

// A page image is written under a short hidden name in the same folder and
// renamed into place only once complete, so nobody ever sees half a PNG under
// the final name. The name is short so that it fits wherever the final one
// does; it does not end in ".pdf", so the folder watcher passes over it.
class PendingFile {
 public:
  explicit PendingFile(const fs::path& folder) {
    std::random_device random;
    for (int attempt = 0; attempt < 100; ++attempt) {
      char name[32];
      std::snprintf(name, sizeof name, ".tarnwick-%08x.tmp", static_cast<unsigned>(random()));
      fs::path candidate = folder / name;
      // "x": fail if it exists, so two writers never share a file.
      if (std::FILE* f = std::fopen(candidate.string().c_str(), "wbx")) {
        file_ = f;
        path_ = std::move(candidate);
        return;
      }
      if (errno != EEXIST) {
        throw std::system_error(errno, std::generic_category(),
                                "cannot create a file in " + folder.string());
      }
    }
    throw std::runtime_error("cannot find a free temporary name in " + folder.string());
  }
  PendingFile(const PendingFile&) = delete;
  PendingFile& operator=(const PendingFile&) = delete;
  ~PendingFile() {
    if (file_ != nullptr) {
      std::fclose(file_);
    }
    if (!path_.empty()) {
      std::error_code ignored;
      fs::remove(path_, ignored);
    }
  }

  std::FILE* file() const { return file_; }

  void commit_as(const fs::path& target) {
    const int closed = std::fclose(file_);
    file_ = nullptr;
    if (closed != 0) {
      throw std::system_error(errno, std::generic_category(), "cannot write " + target.string());
    }
    std::error_code ec;
    fs::rename(path_, target, ec);
    if (ec) {
      throw std::system_error(ec, "cannot write " + target.string());
    }
    path_.clear();
  }

 private:
  fs::path path_;
  std::FILE* file_ = nullptr;
};

// Runs one step of a conversion; a MuPDF error leaving it names the step,
// since MuPDF's own message says neither which file nor which page.
template <typename Step>
auto step(const std::string& what, Step&& run) {
  try {
    return run();
  } catch (const mupdf::MupdfError& e) {
    throw std::runtime_error(what + ": " + e.what());
  }
}

// Beyond this a page is taken for a mistake in the document rather than
// something to spend hours on: five times a 100 by 100 inch poster.
constexpr int64_t max_page_pixels = int64_t{1} << 30;

void check_area(fz_irect area, const std::string& page) {
  const int64_t width = int64_t{area.x1} - area.x0;
  const int64_t height = int64_t{area.y1} - area.y0;
  if (width <= 0 || height <= 0) {
    throw std::runtime_error("cannot render " + page + ": the page has no area");
  }
  if (width * height > max_page_pixels) {
    throw std::runtime_error("cannot render " + page + ": the page is too large (" + std::to_string(width) + " x " +
                             std::to_string(height) + " pixels)");
  }
}

// A page ready to be encoded: drawn whole where its pixels fit in memory
// (MuPDF draws a page cut into bands slightly differently), else recorded
// so that the workers can draw it band by band without the document.
struct PreparedPage {
  fz_irect area;
  mupdf::Pixmap whole;
  mupdf::DisplayList list;
};

PreparedPage prepare(fz_context* ctx, fz_document* doc, int index, const std::string& page) {
  return step("cannot render " + page, [&] {
    const mupdf::Page loaded = mupdf::load_page(ctx, doc, index);
    PreparedPage prepared{mupdf::page_pixel_area(ctx, loaded.get(), render_scale), mupdf::Pixmap(nullptr, {ctx}),
                          mupdf::DisplayList(nullptr, {ctx})};
    check_area(prepared.area, page);
    const fz_irect& area = prepared.area;
    if (int64_t{area.x1 - area.x0} * (area.y1 - area.y0) * 3 <= whole_page_bytes) {
      prepared.whole = mupdf::render_page(ctx, loaded.get(), render_scale, area);
    } else {
      prepared.list = mupdf::record_page(ctx, loaded.get());
    }
    return prepared;
  });
}

void write_page_image(Workers& workers, const PreparedPage& page, const std::string& what,
                      const fs::path& target) {
  PendingFile pending(target.parent_path());
  try {
    step("cannot render " + what, [&] {
      write_banded_png(workers, page.whole.get(), page.list.get(), page.area, render_scale, pending.file());
    });
  } catch (const std::system_error& e) {
    throw std::system_error(e.code(), "cannot write " + target.string());
  }
  pending.commit_as(target);
}

}  // namespace

fs::path output_base(const fs::path& pdf_path) {
  const auto& text = pdf_path.native();
  const auto separator = text.find_last_of(fs::path::string_type{'/', fs::path::preferred_separator});
  const auto name_start = separator == fs::path::string_type::npos ? 0 : separator + 1;
  const auto dot = text.rfind('.');
  if (dot == fs::path::string_type::npos || dot < name_start) {
    return pdf_path;
  }
  const auto first_non_dot = text.find_first_not_of('.', name_start);
  if (first_non_dot >= dot) {
    return pdf_path;  // ".pdf", "..pdf": all dots before the last one
  }
  return fs::path(text.substr(0, dot));
}

fs::path page_image_path(const fs::path& base, int page_number) {
  fs::path result = base;
  result += "_" + std::to_string(page_number) + ".png";
  return result;
}

void convert_pdf(const fs::path& pdf_path) {
  const std::string name = pdf_path.string();
  {
    const mupdf::Locks locks;
    const mupdf::Context context = mupdf::new_context(&locks);
    fz_context* ctx = context.get();
    const mupdf::Document doc = step("cannot open " + name, [&] {
      mupdf::Document opened = mupdf::open_document(ctx, pdf_path);
      if (mupdf::needs_password(ctx, opened.get())) {
        throw std::runtime_error("cannot open " + name + ": the document is protected by a password");
      }
      return opened;
    });
    const int pages = step("cannot read " + name, [&] { return mupdf::count_pages(ctx, doc.get()); });
    if (pages <= 0) {
      // Deleting it would report success for nothing written and lose the file.
      throw std::runtime_error("cannot convert " + name + ": the document has no pages");
    }
    const fs::path base = output_base(pdf_path);
    Workers workers(ctx, static_cast<int>(std::max(1u, std::thread::hardware_concurrency())));
    for (int index = 0; index < pages; ++index) {
      const std::string page = "page " + std::to_string(index + 1) + " of " + name;
      const PreparedPage prepared = prepare(ctx, doc.get(), index, page);
      write_page_image(workers, prepared, page, page_image_path(base, index + 1));
    }
  }  // the document is closed before its file is deleted

  std::error_code ec;
  fs::remove(pdf_path, ec);
  if (ec) {
    throw std::system_error(ec, "cannot delete " + name);
  }
}

}  // namespace tarnwick
