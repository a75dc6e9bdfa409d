// A walk's steps as one table: a row names a step (its first word), says
// how often a walk draws it, makes its line up from the walk's picture of
// the system, carries it out and says what the system is given to show
// what it expects after it. A new step is a new row.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "tests/walk/WalkRunner.h"

namespace orvwalk {

// How long the system is given after a step: a step's bound, or the time a
// session takes to be rebuilt (the service or ORVE away, a fault lifted).
enum class Expect { kStep, kRecovery };

struct Step {
  std::string name;
  // Against the other rows' weights; 0: never drawn, only replayed.
  int weight;
  // The step's whole line, or "" when it cannot be made now (another row
  // is drawn).
  std::function<std::string(Rng&)> make;
  // Carries out the step's words (its name first): empty, or what is
  // wrong. Words it cannot use make it do nothing.
  std::function<std::string(const std::vector<std::string>&)> act;
  Expect expects;
};

class StepTable {
 public:
  explicit StepTable(std::vector<Step> rows) : rows_(std::move(rows)) {}

  // A row drawn by weight that can make its line now.
  std::string Draw(Rng& rng) const {
    int total = 0;
    for (const Step& row : rows_) total += row.weight;
    for (int tries = 0; tries < 100 && total > 0; ++tries) {
      int at = rng.Int(0, total - 1);
      for (const Step& row : rows_) {
        if (at >= row.weight) {
          at -= row.weight;
          continue;
        }
        const std::string line = row.make ? row.make(rng) : row.name;
        if (!line.empty()) return line;
        break;
      }
    }
    return "";
  }

  // The row of a step's name, or null.
  const Step* Of(const std::string& name) const {
    for (const Step& row : rows_)
      if (row.name == name) return &row;
    return nullptr;
  }

 private:
  std::vector<Step> rows_;
};

}  // namespace orvwalk
