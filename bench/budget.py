#!/usr/bin/env python3
"""Prints the instruction budget of one posted call, step by step, from callgrind's inclusive
counts per function (callgrind_annotate --inclusive=yes) of bench/InstructionCounts.cpp's
`posted` case, divided by the number of calls; and, beside it, the totals of the `std::promise`
and `floor` cases counted the same way.

Usage: budget.py N posted.out [std_promise.out floor.out]
A step is an inclusive count, or the difference of two, of the functions named in its row; steps
inlined into one function (the state's lock, store and wake inside the action) are shown as that
function. The rows add up to the total of the posted case but for the benchmark loop's own few."""
import re
import subprocess
import sys


def inclusive(path):
    text = subprocess.run(["callgrind_annotate", "--inclusive=yes", "--threshold=100", path],
                          capture_output=True, text=True, check=True).stdout
    counts = {}
    total = 0
    for line in text.splitlines():
        m = re.match(r"^\s*([\d,]+) \(\s*[\d.]+%\)\s+(.*)$", line)
        if not m:
            continue
        n = int(m.group(1).replace(",", ""))
        if "PROGRAM TOTALS" in m.group(2):
            total = n
        else:
            counts[m.group(2)] = counts.get(m.group(2), 0) + n
    return total, counts


def pick(counts, *patterns):
    """The inclusive count of the one function matching all patterns (the largest if several)."""
    found = [n for name, n in counts.items() if all(re.search(p, name) for p in patterns)]
    return max(found) if found else 0


def main():
    n = float(sys.argv[1])
    total, c = inclusive(sys.argv[2])
    wrapper = pick(c, r"WrappedFile::checkNumberAndValue\(int, long\)")
    call_and_wait = pick(c, r"details::callAndWait<")
    post_call = pick(c, r"details::postCall<")
    post_action = pick(c, r"ReferenceActiveObject::postAction\(")
    begin_wait = pick(c, r"waits::begin(Held)?Wait\(")
    leave_wait = pick(c, r"waits::leaveWait\(")
    parking = pick(c, r"waits::park\(") + pick(c, r"waits::unpark\(")
    end_wait = pick(c, r"waits::endWait\(")
    cond_wait = pick(c, r"std::condition_variable::wait\(")
    state_free = pick(c, r"_Sp_counted_ptr_inplace<.*shared_state<bool>", r"_M_destroy\(\)") + \
        pick(c, r"_Sp_counted_ptr_inplace<.*shared_state<bool>", r"_M_dispose\(\)")
    # The action is destroyed where the active object lets go of it (runItem) and its block freed
    # where the last reference to the block goes, most often the caller's (callAndWait).
    action_destroy = pick(c, r"_Sp_counted_ptr_inplace<.*ActionFunctor<", r"_M_dispose\(\)")
    action_free = pick(c, r"_Sp_counted_ptr_inplace<.*ActionFunctor<", r"_M_destroy\(\)")
    run_loop = pick(c, r"ReferenceActiveObject::Core::run\(\)")
    run_item = pick(c, r"ReferenceActiveObject::Core::runItem\(")
    execute = pick(c, r"ActionFunctor<.*DispatchCall<.*::execute\(\)")
    mark = pick(c, r"waits::RunningItem::RunningItem\(") + pick(c, r"waits::RunningItem::~RunningItem\(")
    notify = pick(c, r"std::condition_variable::notify_one\(\)")
    operation = pick(c, r"bench::.*File::checkNumberAndValue\(int, long\)")
    cv_destroy = pick(c, r"std::condition_variable::~condition_variable\(\)")
    # The caller's side after the post: what callAndWait spends beside postCall.
    caller_rest = call_and_wait - post_call - begin_wait - leave_wait - parking - cond_wait
    rows = [
        ("wrapper: the callable (a reference to the object, the arguments)", wrapper - call_and_wait),
        ("registry: register the wait (beginHeldWait, a clock read) and leave it", begin_wait + leave_wait),
        ("registry: publish how to wake the sleeping caller, and withdraw it (park, unpark)", parking),
        ("make the state and the action (two allocations, the state's mutex and condition variable)",
         post_call - post_action),
        ("post: queue the action (lock, push, ring the doorbell when the thread sleeps)", post_action),
        ("queue: the thread's loop, its sleep and wake-up, taking the batch", run_loop - run_item),
        ("run: the thread counted as the active object's (RunningItem)", mark),
        ("run: the operation itself", operation),
        ("store and wake: the state's lock, the value, endWait, notify_one",
         execute - mark - operation),
        ("  of which notify_one", notify),
        ("  of which endWait", end_wait),
        ("runItem's own (the action's reference, exception guard) and destroying the action",
         run_item - execute),
        ("  of which destroying the action (its callable, the promise)", action_destroy),
        ("wake-up: the caller's condition-variable wait and re-lock", cond_wait),
        ("take the value, free the state and the action's block (lock, move out, last references)",
         caller_rest),
        ("  of which freeing the state (where the last reference went)", state_free),
        ("  of which freeing the action's block (where the last reference went)", action_free),
        ("  of which destroying the condition variable", cv_destroy),
    ]
    print("Budget of one posted call (`posted`, callgrind inclusive counts, instructions per call):")
    print()
    print("| Step | instructions |")
    print("|---|---:|")
    for label, value in rows:
        print("| %s | %.0f |" % (label, value / n))
    print("| **total, all threads** | **%.0f** |" % (total / n))
    for label, path in zip(["std::promise", "floor"], sys.argv[3:]):
        t, _ = inclusive(path)
        print("| total of `%s` on the same active object | %.0f |" % (label, t / n))
    if len(sys.argv) > 3:
        t, _ = inclusive(sys.argv[3])
        print()
        print("Posted ÷ std::promise: %.2f" % (total / t))


if __name__ == "__main__":
    main()
