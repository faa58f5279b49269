// Parser of the script language: the whole text into a Program, or a
// ParseError with the reason and position of the first fault. Nesting deeper
// than maxDepth (brackets, blocks, interpolations, prefix chains) is a
// LimitError.
#pragma once

#include "script/Ast.h"

#include <memory>
#include <string>
#include <string_view>

namespace script {

std::shared_ptr<Program> parseProgram(std::string_view source, const std::string& file, Symbols& symbols,
                                       uint32_t maxDepth);

} // namespace script
