// The DICOM attribute files a batch will read (the --dicom-attributes FILE and each slide's
// NAME.json), checked before the first slide so that a typo stops the run before anything is
// written: each must be readable, a regular file within the library's bounds (size, UTF-8,
// nesting: the library's own attributeTextAcceptable) and JSON by its syntax, a syntax error
// named by file, line and column. What the JSON holds (an object, keywords and their values)
// stays the library's and the DICOM writer's to judge per slide.
#pragma once

#include <string>
#include <vector>

namespace pyravert::cli {

// Where byte `offset` (0-based) of text is: its 1-based line, and its 1-based column counted
// in characters (UTF-8 sequences), as an editor shows it. An offset past the end is the
// position after the last character.
struct TextPosition {
  long long line = 1;
  long long column = 1;
};
TextPosition positionOf(const std::string& text, size_t offset);

// Whether text is acceptable attribute text and JSON by its syntax; false with *problem
// "PATH:LINE:COLUMN: not valid JSON: why" for a syntax error, or "PATH: why" for text out of
// the bounds.
bool checkAttributeText(const std::string& path, const std::string& text, std::string* problem);

// The file's text: a regular file of at most the bounded size, read without blocking (a FIFO
// put under the name cannot hold the command). *absent (when given) is set, and true
// returned with no text, when nothing is under the name; without it, that is a problem.
bool readAttributeFile(const std::string& path, std::string* text, std::string* problem,
                       bool* absent = nullptr);

// Checks the attribute file of each slide of `slides` in sourceFolder (NAME.json beside
// NAME.mvx, when there is one), in order; false with *problem naming the first that fails
// and how many more do.
bool checkSlideAttributeFiles(const std::string& sourceFolder,
                              const std::vector<std::string>& slides, std::string* problem);

}  // namespace pyravert::cli
