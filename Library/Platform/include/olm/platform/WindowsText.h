// Text at the boundary with Windows: our interfaces carry paths and messages
// in UTF-8, the W functions of Windows take UTF-16. Windows sources only.
#ifndef OLM_PLATFORM_WINDOWS_TEXT_H
#define OLM_PLATFORM_WINDOWS_TEXT_H

#include <string>

namespace olm::platform {

// UTF-8 text as UTF-16, for a W function. Text that is not UTF-8 is taken in
// the system's code page, as an A function would take it.
std::wstring widePath(const std::string& text);

// UTF-16 text from Windows (a file name, a message) as UTF-8.
std::string utf8Text(const std::wstring& text);

}  // namespace olm::platform

#endif
