#pragma once
// The UI fonts compiled into the program: "Roboto-Medium.ttf" (titles) and
// "NotoSans-Regular.ttf" (text).
#include <span>

#include "platform/EmbeddedFile.h"

namespace qv::embedded {
std::span<const EmbeddedFile> Fonts();
}  // namespace qv::embedded
