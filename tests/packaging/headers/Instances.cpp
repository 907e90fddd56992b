// Every installed header together, with instances of its templates for the result types the
// library uses, so that the templates' own code is compiled under the host's warnings too.
#include <memory>
#include <string>
#include <utility>

#include "AllHeaders.h"

static_assert(QEL_FILEMANAGERI_AO_VERSION == QEL_FILEMANAGERI_AO_VERSION_MAJOR * 10000 +
                                                 QEL_FILEMANAGERI_AO_VERSION_MINOR * 100 +
                                                 QEL_FILEMANAGERI_AO_VERSION_PATCH,
              "the version macros disagree");

namespace threading = qel::proglibs::threading;
using qel::iface::filemanageri::IFile;

template class threading::detail::shared_state<void>;
template class threading::detail::shared_state<bool>;
template class threading::detail::shared_state<std::string>;
template class threading::detail::shared_state<std::shared_ptr<IFile>>;
template class threading::future<void>;
template class threading::future<std::string>;
template class threading::promise<void>;
template class threading::promise<std::string>;

namespace headers_test {

// Posts calls of every result shape, with continuations and executors, and waits for them.
std::size_t useTemplates(qel::iface::ao::IActiveObject& activeObject, std::shared_ptr<IFile> file) {
  auto nothing = activeObject.callOnActiveObject([] {});
  auto checked = activeObject.callOnActiveObject([file] { return file->checkNumberAndValue(1, 2); });
  auto text = activeObject.callOnActiveObject([] { return std::string("text"); });
  auto same = activeObject.callOnActiveObject([file]() mutable { return std::move(file); });
  nothing.then([] {});
  text.then([](threading::future<std::string> ready) { ready.get(); }, [](std::function<void()> next) { next(); });
  nothing.get();
  std::size_t size = text.get().size();
  if (checked.get() && same.get() != nullptr) ++size;

  threading::promise<int> producer(std::make_shared<threading::detail::shared_state<int>>());
  producer.set_value(3);
  auto action = std::make_shared<qel::iface::ao::details::ActionFunctor<std::function<void()>>>([] {});
  action->execute();
  return size;
}

}  // namespace headers_test
