"""A small batch job to record: `python -m quobe run examples/workload.py`.

It loads three batches of generated orders, checks and prices them, and writes a report. The
work is deterministic and takes a few tens of milliseconds; the short sleeps stand in for I/O so
that the recorded tree has spans of visibly different lengths. Orders are plain tuples and the
per-order work stays inside list comprehensions and built-ins (a generator expression would be
resumed, and recorded, once per item), so the tree has one node per step, not one per order.
"""

from __future__ import annotations

import sys
import time
from operator import itemgetter

BATCHES = 3
ORDERS_PER_BATCH = 5000

# An order: (order id, quantity, unit price).
Order = tuple[int, int, float]


def generate_orders(batch: int, count: int) -> list[Order]:
    """Orders from a small linear congruential generator, the same on every run."""
    state = 12345 + batch
    orders: list[Order] = []
    for index in range(count):
        state = (1103515245 * state + 12345) % (1 << 31)
        orders.append((batch * count + index, 1 + state % 9, 0.5 + (state % 1000) / 100.0))
    return orders


def load_batch(batch: int) -> list[Order]:
    time.sleep(0.003)  # reading the batch
    return generate_orders(batch, ORDERS_PER_BATCH)


def check_orders(orders: list[Order]) -> list[Order]:
    return [order for order in orders if order[1] > 0 and order[2] > 0.0]


def price_orders(orders: list[Order]) -> list[tuple[float, int]]:
    return [(quantity * unit_price, order_id) for order_id, quantity, unit_price in orders]


def rank_orders(priced: list[tuple[float, int]], keep: int = 5) -> list[tuple[float, int]]:
    return sorted(priced, key=itemgetter(0), reverse=True)[:keep]


def process_batch(batch: int) -> tuple[float, list[tuple[float, int]]]:
    priced = price_orders(check_orders(load_batch(batch)))
    return round(sum([value for value, _order_id in priced]), 2), rank_orders(priced)


def write_report(totals: list[float], top: list[tuple[float, int]]) -> str:
    time.sleep(0.002)  # writing the report
    lines = [f"batch {number}: {total:.2f}" for number, total in enumerate(totals)]
    lines.append("largest orders: " + ", ".join([str(order_id) for _value, order_id in top]))
    return "\n".join(lines)


def main(argv: list[str]) -> int:
    batches = int(argv[1]) if len(argv) > 1 else BATCHES
    totals: list[float] = []
    top: list[tuple[float, int]] = []
    for batch in range(batches):
        total, ranked = process_batch(batch)
        totals.append(total)
        top.extend(ranked)
    print(write_report(totals, rank_orders(top)))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
