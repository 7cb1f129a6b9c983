"""The rules of a single-issue, in-order, fully bypassed pipeline with a
branch predictor (the SiFive E31's): every instruction issues in its
table's cycles once the registers it reads and writes are ready; a result
that takes longer than a cycle (a load's, a multiply's, a CSR read's) makes
an instruction that needs it wait; a branch or jump costs the
misprediction penalty when the predictor guessed wrong.

The predictor is simulated over the stream of executed instructions, for
each of the core's predictor configurations (its tables' sizes, from the
manuals that give them): the estimate follows the first configuration, the
band holds the fewest and the most mispredictions of any one, branch by
branch. How the tables are indexed and replaced is not published; the
simulation's choices (below) are part of what the band stands for.

A core using these rules gives in its description (core.Core) its table
(one cycles() row a class of instruction; a class without a row is
unmodelled and counts a cycle), `wait` (for each kind of result, the
cycles (low, estimate, high) that the next instruction needing it waits),
`predictors` ((BTB entries, BHT entries, return-address-stack entries)
each, None for unbounded) and `misprediction` (the penalty in cycles).
"""

import collections

from . import engine

# The classes the predictor sees.
PREDICTED = frozenset({"branch", "jump", "call", "jump_register", "call_register", "return"})
CALLS = frozenset({"call", "call_register"})


class Predictor:
    """A branch target buffer of taken branches and jumps (the oldest entry
    out first when it is full), a table of 2-bit direction counters indexed
    by the branch's halfword address, and a return-address stack that loses
    its oldest entry when full. A branch missing from the BTB is predicted
    not taken; a jump missing from it, or a JALR whose target it does not
    hold, is mispredicted; a return takes the stack's top."""

    def __init__(self, btb, bht, ras):
        self.btb_size, self.bht_size = btb, bht
        self.btb = {}
        self.bht = {}
        self.ras = collections.deque(maxlen=ras)

    def _learn(self, address, target):
        btb = self.btb
        if address not in btb and self.btb_size is not None and len(btb) >= self.btb_size:
            del btb[next(iter(btb))]
        btb[address] = target

    def mispredicted(self, instruction, next_address):
        """Whether the predictor guessed `instruction` wrong, given where it
        went; the predictor learns what it did."""
        address = instruction.address
        kind = instruction.kind
        fall_through = address + instruction.size
        if kind == "branch":
            taken = next_address != fall_through
            index = (address >> 1) % self.bht_size if self.bht_size else address
            counter = self.bht.get(index, 1)
            wrong = taken != (counter >= 2 and address in self.btb)
            if taken:
                self.bht[index] = counter + 1 if counter < 3 else 3
                if self.btb.get(address) != next_address:
                    self._learn(address, next_address)
            else:
                self.bht[index] = counter - 1 if counter > 0 else 0
            return wrong
        if kind == "return":
            wrong = not self.ras or self.ras.pop() != next_address
        else:
            wrong = self.btb.get(address) != next_address
            if wrong:
                self._learn(address, next_address)
        if kind in CALLS:
            self.ras.append(fall_through)
        return wrong


class Timing(engine.Timing):
    """One program's instructions under an in-order core's rules, with the
    interface of engine.Timing: `step(address)` with each executed address
    returns the cost (low, estimate, high, unmodelled) of the instruction
    before it. The scoreboard's part of a cost (the waits) depends on the
    instruction, its successor and the results still outstanding, and is
    remembered for each; the predictor's is worked out at every branch."""

    def __init__(self, core, instructions):
        self.core = core
        self.instructions = instructions
        self.table = core.table
        self.wait = core.wait
        self.penalty = core.misprediction
        self.predictors = [Predictor(*sizes) for sizes in core.predictors]
        self.unmodelled = 0
        self.unmodelled_kinds = {}
        # The transitions worked out, each once (the rest are looked up).
        self.worked_out = 0
        self.step = self._stepper()

    def _stepper(self):
        memo = {}
        transition = self.transition
        # The estimate's predictor, and the others for the band.
        first = self.predictors[0].mispredicted
        others = [predictor.mispredicted for predictor in self.predictors[1:]]
        penalty = self.penalty
        context = ()
        pending = None

        def step(address):
            nonlocal context, pending
            if pending is None:
                pending = address
                return None
            key = (context, pending, address)
            found = memo.get(key)
            if found is None:
                found = memo[key] = transition(context, pending, address)
                self.worked_out += 1
            cost, context, predicted = found
            if cost[3]:
                self.count_unmodelled(pending)
            if predicted is not None:
                wrong = first(predicted, address)
                wrong_low = wrong_high = wrong
                for other in others:
                    if other(predicted, address):
                        wrong_high = True
                    else:
                        wrong_low = False
                if wrong_high:
                    extra = (penalty * wrong_low, penalty * wrong, penalty)
                    cost = (cost[0] + extra[0], cost[1] + extra[1], cost[2] + extra[2], cost[3])
                    context = age(context, extra)
            pending = address
            return cost
        return step

    def transition(self, context, address, next_address):
        """((low, estimate, high, unmodelled), the results still outstanding
        after it, the instruction if the predictor decides the rest) of the
        instruction at `address` followed by `next_address`. The results
        outstanding are (register, low, estimate, high): the cycles until
        each is ready, from the next instruction's start."""
        instruction = self.instructions.get(address)
        if instruction is None or instruction.kind not in self.table:
            return (1, 1, 1, 1), age(context, (1, 1, 1)), None
        row = self.table[instruction.kind]
        written = {register for register, _ in instruction.writes}
        # Read after write, and write after write.
        needed = instruction.reads | written
        stall = [0, 0, 0]
        for entry in context:
            if entry[0] in needed:
                for end in range(3):
                    stall[end] = max(stall[end], entry[end + 1])
        cost = (row.low + stall[0], row.estimate + stall[1], row.high + stall[2])
        still = [entry for entry in age(context, cost) if entry[0] not in written]
        for register, how in instruction.writes:
            wait = self.wait.get(how)
            if wait is not None and max(wait) > 0:
                still.append((register,) + tuple(wait))
        predicted = instruction if instruction.kind in PREDICTED else None
        return cost + (0,), tuple(sorted(still)), predicted


def age(context, elapsed):
    """The results outstanding after `elapsed` (low, estimate, high) cycles."""
    if not context:
        return context
    aged = []
    for register, low, estimate, high in context:
        entry = (register, max(0, low - elapsed[0]), max(0, estimate - elapsed[1]),
                 max(0, high - elapsed[2]))
        if entry[3] > 0 or entry[2] > 0 or entry[1] > 0:
            aged.append(entry)
    return tuple(aged)
