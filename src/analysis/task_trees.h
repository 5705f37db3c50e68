// Task trees: a thread's coroutine resumptions joined into one tree per asyncio task (or any
// driver of coroutines), from the coroutine identity in its event log (kCoroutine events).
//
// A resumption span of a coroutine whose parent span is not a coroutine's is a step of a task;
// the task is named by that outermost coroutine's serial. In the task's tree a coroutine's span
// runs from its first start to its last return, awaited time included; the time the chain was
// suspended while the coroutine was its innermost one is an await child, named "await" and the
// type of what the innermost frame yielded (just "await" where not logged); calls made during a
// resumption are children as in the thread's tree. A coroutine not resumed again before the end
// is closed there and marked {"unfinished": true}.
#pragma once

#include "core/tree.h"
#include "hook/replay.h"

#include <string>
#include <vector>

namespace quobe::analysis {

// Builds the task trees of one thread's `events` (a recording file's, decoded); `tid` is the
// thread's tree id, which each task's follows ("MainThread (1) task 3 (mod.main)").
// `min_duration_us` is the trees' rule for short spans.
std::vector<TreePtr> task_trees(const std::vector<hook::Event> &events,
                                const hook::ReplayInput &input, const std::string &tid,
                                double min_duration_us);

// The tree of the one task whose steps `events` hold, and nothing else: the resumptions of one
// coroutine (a request's, see hook/cut.h), which open the steps, or the spans inside them. The
// coroutines it awaits one after another are the tree's top spans when its own function makes
// no span. nullptr when the events hold no coroutine.
TreePtr one_task_tree(const std::vector<hook::Event> &events, const hook::ReplayInput &input,
                      const std::string &tid, double min_duration_us);

// Which of `functions` (not skipped) name a span of `tree`, by index: a walk over its nodes with
// a stack of its own. What the "functions" of a task tree's extra are taken from.
std::vector<bool> functions_in(const Tree &tree,
                               const std::vector<hook::ReplayFunction> &functions);

}  // namespace quobe::analysis
