#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "converter/document_input.h"
#include "converter/limits.h"
#include "files/files.h"
#include "files/page_names.h"

namespace tarnwick {

// Pixels per PDF unit in each direction: 72 units per inch become 144 pixels.
inline constexpr float render_scale = 2.0f;

// Where a document's pages go as they are drawn: files that the caller
// provides and names. In-process, the folder beside the PDF; in the PDF
// engine, files with no name that the watcher hands over.
class PageOutput {
 public:
  // One page's file.
  class File {
   public:
    virtual ~File() = default;
    virtual std::FILE* stream() = 0;
    // The page is whole in the stream: flush it and name it. Called in page
    // order, each once the page before has been committed.
    virtual void commit() = 0;
    // The page's name, for messages.
    virtual const std::string& name() const = 0;
  };

  virtual ~PageOutput() = default;
  // The document has `count` pages: called once, before any page begins.
  // Throws if they cannot be written (their names too long, say), before
  // any is.
  virtual void page_count(int count) = 0;
  // Page `index` (from 0) begins: its time starts. In page order.
  virtual void page_started(int index) = 0;
  // The file page `index` is written into, asked for after page_started
  // once its pixel size is known, just before it is drawn.
  virtual std::unique_ptr<File> page_file(int index, std::uint32_t width, std::uint32_t height) = 0;
};

// Renders every page of the document read from `input` into files of
// `output`, in page order, committing each once it is whole. `threads` is
// how many draw (0: one per CPU that this process may use, see
// usable_cpus). Throws std::exception on any failure, its message saying
// what failed but not naming the document, as whoever reports it does;
// pages committed before it stay.
void render_pages(const DocumentInput& input, PageOutput& output, const Limits& limits = {}, int threads = 0);

// Renders every page of the claimed PDF into base_1.png ... base_n.png
// beside it, in page order, makes them durable, then removes the PDF's
// folder entry.
//
// Throws std::exception on any failure. Pages written before the failure
// stay; the PDF is removed only after every page has been written, and only
// if its name still refers to the file that was converted and that file did
// not change meanwhile, so a failure never costs the user a document.
void convert_pdf(const files::SourceFile& source, const Limits& limits = {});

// Claims the PDF at `pdf_path` (see files::SourceFile::claim) and converts it.
void convert_pdf(const std::filesystem::path& pdf_path, const Limits& limits = {});

}  // namespace tarnwick
