// Windows does not have the engine's process yet: until it does, documents
// are converted in the watcher's own process, as before.
#include "watcher/engine.h"

#include "converter/converter.h"

namespace tarnwick {
namespace {

class InProcessEngine : public Engine {
 public:
  explicit InProcessEngine(const Limits& limits) : limits_(limits) {}
  void convert(const files::SourceFile& source) override { convert_pdf(source, limits_); }

 private:
  const Limits limits_;
};

}  // namespace

std::unique_ptr<Engine> Engine::start(const Limits& limits) { return std::make_unique<InProcessEngine>(limits); }

}  // namespace tarnwick
