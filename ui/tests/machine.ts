// What the front-end tests may count on from the machine they run on.
//
// The cores are those this process may run on (its CPU affinity, as `nproc`
// counts them), not the machine's. A time limit of these tests ends a test
// that hangs; it never judges speed. Each is given for a quiet machine of four
// cores and grows as the cores shrink; ORVANTA_TEST_TIME_SCALE multiplies it
// further on a machine busy with other work.
import { availableParallelism } from 'node:os';

export const cores = Math.max(1, availableParallelism());

const busy = Number(process.env.ORVANTA_TEST_TIME_SCALE);

/** How much longer than on a quiet machine of four cores a step may take here. */
export const slower = Math.max(1, 4 / cores) * (busy > 0 ? busy : 1);

/** A time limit of `ms` on a quiet machine of four cores, as it applies here. */
export const limit = (ms: number): number => Math.round(ms * slower);
