#include "converter/converter.h"

#include <cerrno>
#include <cstdio>
#include <random>
#include <stdexcept>
#include <string>
#include <system_error>

#include "converter/mupdf.h"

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
        std::fclose(f);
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
    if (!path_.empty()) {
      std::error_code ignored;
      fs::remove(path_, ignored);
    }
  }

  const fs::path& path() const { return path_; }

  void commit_as(const fs::path& target) {
    std::error_code ec;
    fs::rename(path_, target, ec);
    if (ec) {
      throw std::system_error(ec, "cannot write " + target.string());
    }
    path_.clear();
  }

 private:
  fs::path path_;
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

void write_page_image(fz_context* ctx, fz_pixmap* pixmap, const fs::path& target) {
  step("cannot write " + target.string(), [&] {
    PendingFile pending(target.parent_path());
    mupdf::write_png(ctx, pixmap, pending.path());
    pending.commit_as(target);
  });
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
    const mupdf::Context context = mupdf::new_context();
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
    for (int index = 0; index < pages; ++index) {
      const mupdf::Pixmap pixmap =
          step("cannot render page " + std::to_string(index + 1) + " of " + name, [&] {
            const mupdf::Page page = mupdf::load_page(ctx, doc.get(), index);
            return mupdf::render_page(ctx, page.get(), render_scale);
          });
      write_page_image(ctx, pixmap.get(), page_image_path(base, index + 1));
    }
  }  // the document is closed before its file is deleted

  std::error_code ec;
  fs::remove(pdf_path, ec);
  if (ec) {
    throw std::system_error(ec, "cannot delete " + name);
  }
}

}  // namespace tarnwick
