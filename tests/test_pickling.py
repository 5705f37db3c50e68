"""The ForestStats record, and pickling and copying of Node, Tree and ForestStats through their
record texts."""

from __future__ import annotations

import copy
import math
import pickle
import time

import pytest

from _quobe import (
    ForestStats,
    Node,
    Tree,
    deserialize_forest_,
    deserialize_node_,
    deserialize_tree_,
    serialize_forest_,
    serialize_node_,
    serialize_tree_,
)
from child import run_child

SEP = "\U0001F183"
assert SEP.encode() == b"\xf0\x9f\x86\x83"

INT_FIELDS = [
    "init_time_us",
    "dio_bytes_r",
    "dio_bytes_w",
    "sio_bytes_r",
    "sio_bytes_w",
    "nio_bytes_r",
    "nio_bytes_w",
    "overhead_us",
]
FIELD_NAMES = [*INT_FIELDS, "enabled", "attach_timestamp", "quobe_tpl", "fast_fail"]
PROTOCOLS = range(pickle.HIGHEST_PROTOCOL + 1)

INT64_MAX = 2**63 - 1
INT64_MIN = -(2**63)

EXAMPLE_RECORD = f"f1^1622505600000000{SEP}10{SEP}20{SEP}0{SEP}0{SEP}3{SEP}4{SEP}7{SEP}1{SEP}0{SEP}a^b{SEP}1"
EXAMPLE_FIELDS = {
    "init_time_us": 1622505600000000,
    "dio_bytes_r": 10,
    "dio_bytes_w": 20,
    "sio_bytes_r": 0,
    "sio_bytes_w": 0,
    "nio_bytes_r": 3,
    "nio_bytes_w": 4,
    "overhead_us": 7,
    "enabled": True,
    "attach_timestamp": False,
    "quobe_tpl": "a^b",
    "fast_fail": True,
}


def fields_of(stats: ForestStats) -> dict:
    return {name: getattr(stats, name) for name in FIELD_NAMES}


def make_stats(**fields) -> ForestStats:
    stats = ForestStats()
    for name, value in fields.items():
        setattr(stats, name, value)
    return stats


def record(*fields: str, prefix: str = "f1^") -> str:
    return prefix + SEP.join(fields)


def valid_fields() -> list[str]:
    return ["5", "10", "20", "30", "40", "50", "60", "70", "1", "0", "tpl", "1"]


@pytest.fixture
def example_stats() -> ForestStats:
    return make_stats(**EXAMPLE_FIELDS)


# --- ForestStats record: writing ------------------------------------------------------------


def test_example_record_is_written_exactly(example_stats):
    assert serialize_forest_(example_stats) == EXAMPLE_RECORD


def test_example_record_reads_back_every_field():
    stats = deserialize_forest_(EXAMPLE_RECORD)
    assert isinstance(stats, ForestStats)
    assert fields_of(stats) == EXAMPLE_FIELDS


def test_fresh_record_text():
    stats = ForestStats()
    text = serialize_forest_(stats)
    assert text == f"f1^{stats.init_time_us}" + f"{SEP}0" * 9 + f"{SEP}{SEP}0"


def test_empty_template_gives_two_separators_and_reads_back_empty():
    stats = make_stats(init_time_us=1, quobe_tpl="", fast_fail=True)
    text = serialize_forest_(stats)
    assert text.endswith(f"{SEP}0{SEP}0{SEP}{SEP}1")
    assert deserialize_forest_(text).quobe_tpl == ""
    assert deserialize_forest_(text).fast_fail is True


@pytest.mark.parametrize("value", [-1, -5, INT64_MIN, INT64_MAX])
@pytest.mark.parametrize("name", INT_FIELDS)
def test_counter_extremes_and_negatives_round_trip(name, value):
    stats = make_stats(**{name: value})
    text = serialize_forest_(stats)
    assert text[len("f1^"):].split(SEP)[INT_FIELDS.index(name)] == str(value)
    assert fields_of(deserialize_forest_(text)) == fields_of(stats)


def test_field_order_is_declaration_order():
    stats = make_stats(
        init_time_us=1, dio_bytes_r=2, dio_bytes_w=3, sio_bytes_r=4, sio_bytes_w=5,
        nio_bytes_r=6, nio_bytes_w=7, overhead_us=8, enabled=True, attach_timestamp=False,
        quobe_tpl="T", fast_fail=True,
    )
    assert serialize_forest_(stats) == record("1", "2", "3", "4", "5", "6", "7", "8", "1", "0", "T", "1")
    stats.enabled, stats.attach_timestamp, stats.fast_fail = False, True, False
    assert serialize_forest_(stats).endswith(record("0", "1", "T", "0", prefix=""))


@pytest.mark.parametrize(
    "template",
    [
        "a^b^c",
        "line one\nline two\r\n",
        "n1*[x,1.0,2.0,0$0#]%t1^,,0,0,1,1,1e-07,0#",
        "ümlaut ✓ \x00 nul",
        "🆄 near miss \U0001F182",
        "x" * 100_000,
    ],
)
def test_template_text_round_trips_unchanged(template):
    stats = make_stats(quobe_tpl=template, overhead_us=-3, attach_timestamp=True)
    back = deserialize_forest_(serialize_forest_(stats))
    assert fields_of(back) == fields_of(stats)


def test_template_loaded_from_file_is_written_unchanged(tmp_path):
    path = tmp_path / "tpl.txt"
    path.write_bytes("row ✓\r\n^end\n".encode())
    stats = ForestStats()
    stats.load_tpl(str(path))
    text = serialize_forest_(stats)
    assert text.split(SEP)[10] == "row ✓\r\n^end\n"


def test_non_utf8_template_makes_writing_fail_and_changes_nothing():
    stats = make_stats(dio_bytes_r=4, quobe_tpl=b"bad \xc3\x28 bytes")
    with pytest.raises(UnicodeDecodeError):
        serialize_forest_(stats)
    with pytest.raises(UnicodeDecodeError):
        stats.__getstate__()
    with pytest.raises(UnicodeDecodeError):
        pickle.dumps(stats)
    with pytest.raises(UnicodeDecodeError):
        copy.copy(stats)
    assert stats.dio_bytes_r == 4
    stats.quobe_tpl = "good"
    assert deserialize_forest_(serialize_forest_(stats)).quobe_tpl == "good"


def test_writing_does_not_change_the_record(example_stats):
    before = fields_of(example_stats)
    serialize_forest_(example_stats)
    assert fields_of(example_stats) == before


@pytest.mark.parametrize("bad", [None, 1, "f1^", Tree(), Node()])
def test_serialize_forest_refuses_other_types(bad):
    with pytest.raises(TypeError):
        serialize_forest_(bad)


# --- ForestStats record: reading ------------------------------------------------------------


@pytest.mark.parametrize("prefix", ["x9^", "^", "f2^", "a long prefix with spaces^", f"f{SEP}1^", "f1*^"])
def test_prefix_is_not_examined(prefix):
    a = deserialize_forest_(record(*valid_fields(), prefix=prefix))
    b = deserialize_forest_(record(*valid_fields()))
    assert fields_of(a) == fields_of(b)
    assert a.init_time_us == 5 and a.nio_bytes_w == 60 and a.overhead_us == 70


def test_reading_sets_init_time_from_the_record_not_the_clock():
    stats = deserialize_forest_(record(*valid_fields()))
    assert stats.init_time_us == 5


@pytest.mark.parametrize(
    ("text", "expected"),
    [
        ("0", 0),
        ("-0", 0),
        ("+12", 12),
        (" 12", 12),
        ("\t\n\v\f\r 12", 12),
        ("-77", -77),
        ("007", 7),
        ("12abc", 12),
        ("12 34", 12),
        ("0x1F", 0),
        ("1e5", 1),
        ("3.9", 3),
        ("9223372036854775807", INT64_MAX),
        ("-9223372036854775808", INT64_MIN),
    ],
)
@pytest.mark.parametrize("index", [0, 3, 7])
def test_counters_follow_stoll_rules(index, text, expected):
    fields = valid_fields()
    fields[index] = text
    stats = deserialize_forest_(record(*fields))
    assert getattr(stats, FIELD_NAMES[index]) == expected


@pytest.mark.parametrize(
    ("text", "expected"),
    [("0", False), ("1", True), ("7", True), ("-1", True), (" 0", False), ("+0", False),
     ("00", False), ("0junk", False), ("2147483647", True), ("-2147483648", True)],
)
@pytest.mark.parametrize("index", [8, 9, 11])
def test_flags_follow_stoi_rules(index, text, expected):
    fields = valid_fields()
    fields[8] = fields[9] = fields[11] = "0"
    fields[index] = text
    stats = deserialize_forest_(record(*fields))
    assert getattr(stats, FIELD_NAMES[index]) is expected
    others = [getattr(stats, FIELD_NAMES[i]) for i in (8, 9, 11) if i != index]
    assert others == [False, False]


@pytest.mark.parametrize("text", ["", " ", "abc", "+", "-", "- 1", "x1", "\u00a01", "١٢", "🆄"])
@pytest.mark.parametrize("index", [0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 11])
def test_non_number_field_raises_value_error_naming_the_field(index, text):
    fields = valid_fields()
    fields[index] = text
    with pytest.raises(ValueError, match=rf"field {index + 1} \({FIELD_NAMES[index]}\) is not a number"):
        deserialize_forest_(record(*fields))


@pytest.mark.parametrize(
    ("index", "text"),
    [
        (0, "9223372036854775808"),
        (0, "-9223372036854775809"),
        (2, "99999999999999999999999999"),
        (7, "9223372036854775808"),
        (8, "2147483648"),
        (9, "-2147483649"),
        (11, "4294967296"),
        (11, "99999999999999999999"),
    ],
)
def test_out_of_range_field_raises_index_error(index, text):
    fields = valid_fields()
    fields[index] = text
    with pytest.raises(IndexError, match=rf"field {index + 1} \({FIELD_NAMES[index]}\) is out of"):
        deserialize_forest_(record(*fields))


def test_fields_beyond_the_twelfth_are_ignored():
    stats = deserialize_forest_(record(*valid_fields(), "extra", "", "not a number"))
    assert fields_of(stats) == fields_of(deserialize_forest_(record(*valid_fields())))


def test_template_with_separator_shifts_fast_fail():
    stats = make_stats(quobe_tpl=f"head{SEP}5 tail", fast_fail=False)
    back = deserialize_forest_(serialize_forest_(stats))
    assert back.quobe_tpl == "head"
    assert back.fast_fail is True  # read from "5 tail"

    stats.quobe_tpl = f"head{SEP}tail"
    with pytest.raises(ValueError, match="fast_fail"):
        deserialize_forest_(serialize_forest_(stats))


def test_record_ending_with_separator_raises_value_error():
    text = serialize_forest_(ForestStats())[: -len("0")]
    assert text.endswith(SEP)
    with pytest.raises(ValueError, match="fast_fail"):
        deserialize_forest_(text)


@pytest.mark.parametrize("text", ["", "f1", "no caret at all", SEP.join(valid_fields()), "f1*" + SEP.join(valid_fields())])
def test_text_without_caret_is_refused(text):
    with pytest.raises(ValueError, match=r'no "\^"'):
        deserialize_forest_(text)


@pytest.mark.parametrize("count", range(12))
def test_fewer_than_twelve_fields_are_refused(count):
    text = record(*valid_fields()[:count])
    with pytest.raises(ValueError, match=rf"has {count} fields? after \"\^\", expected 12"):
        deserialize_forest_(text)


@pytest.mark.parametrize("text", ["f1^", "^", f"f1^{SEP}", "f1^" + SEP * 10, "x^y^z"])
def test_short_records_after_caret_are_refused(text):
    with pytest.raises(ValueError, match="expected 12"):
        deserialize_forest_(text)


@pytest.mark.parametrize("bad", [None, 1, b"f1^", bytearray(b"f1^"), ForestStats()])
def test_deserialize_forest_refuses_non_str(bad):
    with pytest.raises(TypeError):
        deserialize_forest_(bad)


def test_unencodable_str_raises_unicode_error():
    with pytest.raises(UnicodeEncodeError):
        deserialize_forest_(record(*valid_fields()[:10], "\ud800", "1"))


def test_each_read_gives_a_new_independent_record():
    a = deserialize_forest_(EXAMPLE_RECORD)
    b = deserialize_forest_(EXAMPLE_RECORD)
    assert a is not b
    a.dio_bytes_r = 999
    a.quobe_tpl = "changed"
    assert b.dio_bytes_r == 10 and b.quobe_tpl == "a^b"


# --- ForestStats pickling -------------------------------------------------------------------


def test_state_is_exactly_the_record(example_stats):
    assert example_stats.__getstate__() == EXAMPLE_RECORD
    reduced = example_stats.__reduce_ex__(2)
    assert reduced[1] == (ForestStats,)
    assert reduced[2] == EXAMPLE_RECORD


@pytest.mark.parametrize("protocol", PROTOCOLS)
def test_pickle_round_trip(example_stats, protocol):
    back = pickle.loads(pickle.dumps(example_stats, protocol=protocol))
    assert type(back) is ForestStats
    assert back is not example_stats
    assert fields_of(back) == EXAMPLE_FIELDS
    assert serialize_forest_(back) == serialize_forest_(example_stats)


def test_init_time_survives_pickling_and_a_new_record_gets_the_clock():
    original = ForestStats()
    time.sleep(0.002)
    before = time.time_ns() // 1000
    back = pickle.loads(pickle.dumps(original))
    fresh = ForestStats()
    after = time.time_ns() // 1000
    assert back.init_time_us == original.init_time_us < before
    assert before <= fresh.init_time_us <= after


@pytest.mark.parametrize("duplicate", [copy.copy, copy.deepcopy])
def test_copies_are_complete_and_independent(example_stats, duplicate):
    dup = duplicate(example_stats)
    assert dup is not example_stats
    assert fields_of(dup) == EXAMPLE_FIELDS
    dup.dio_bytes_r = -1
    dup.enabled = False
    dup.quobe_tpl = "other"
    dup.init_time_us = 0
    assert fields_of(example_stats) == EXAMPLE_FIELDS
    example_stats.sio_bytes_w = 55
    assert dup.sio_bytes_w == 0


@pytest.mark.parametrize("bad", [b"f1^", 5, None, ["f1^"]])
def test_setstate_with_non_str_raises_type_error(bad):
    fresh = ForestStats.__new__(ForestStats)
    with pytest.raises(TypeError):
        fresh.__setstate__(bad)


@pytest.mark.parametrize(
    ("state", "error"),
    [("", ValueError), ("f1^1", ValueError), (record(*valid_fields()[:11], "x"), ValueError),
     (record("99999999999999999999", *valid_fields()[1:]), IndexError)],
)
def test_setstate_with_bad_record_raises_reader_error(state, error):
    fresh = ForestStats.__new__(ForestStats)
    with pytest.raises(error):
        fresh.__setstate__(state)


def test_setstate_returns_none_and_fills_a_new_instance():
    fresh = ForestStats.__new__(ForestStats)
    assert fresh.__setstate__(EXAMPLE_RECORD) is None
    assert fields_of(fresh) == EXAMPLE_FIELDS


def test_failed_unpickling_returns_no_object(example_stats):
    example_stats.quobe_tpl = "plain"
    data = pickle.dumps(example_stats, protocol=4)
    # Same length, so the pickle framing stays valid while the record loses its "^".
    assert data.count(b"f1^") == 1
    tampered = data.replace(b"f1^", b"f1|")
    with pytest.raises(ValueError, match=r'no "\^"'):
        pickle.loads(tampered)


def test_pickled_in_a_container_with_large_template():
    stats = make_stats(quobe_tpl="line ✓\n" * 200_000, nio_bytes_r=8)
    payload = {"stats": stats, "list": [stats, 1]}
    back = pickle.loads(pickle.dumps(payload))
    assert back["stats"] is back["list"][0]
    assert fields_of(back["stats"]) == fields_of(stats)


# --- Node pickling --------------------------------------------------------------------------

NODE_RECORD = "n1*[job,0.0,10.5,1$10#{'k': 'v'}[a,1.0,2.0,2$0#][b,3.0,4.0,3$0#[c,3.5,3.75,4$8#{'n': 1}]]]"


def make_node(name, start, end, nid, extra=None):
    node = Node(name, start, end, extra if extra is not None else {})
    node.nid = nid
    return node


@pytest.fixture
def job() -> Node:
    job = make_node("job", 0.0, 10.5, 1, {"k": "v"})
    a = make_node("a", 1.0, 2.0, 2)
    b = make_node("b", 3.0, 4.0, 3)
    c = make_node("c", 3.5, 3.75, 4, {"n": 1})
    b.append(c)
    job.append(a)
    job.append(b)
    return job


def all_nodes(node: Node) -> list[Node]:
    found, stack = [], [node]
    while stack:
        current = stack.pop()
        found.append(current)
        stack.extend(reversed(current.nodes))
    return found


def test_node_state_is_the_node_record(job):
    assert job.__getstate__() == NODE_RECORD
    assert job.__reduce_ex__(2)[2] == NODE_RECORD


@pytest.mark.parametrize("protocol", PROTOCOLS)
def test_node_pickle_round_trip(job, protocol):
    back = pickle.loads(pickle.dumps(job, protocol=protocol))
    assert type(back) is Node
    assert serialize_node_(back) == NODE_RECORD
    assert [(n.name, n.start, n.end, n.nid, n.extra) for n in all_nodes(back)] == [
        ("job", 0.0, 10.5, 1, {"k": "v"}),
        ("a", 1.0, 2.0, 2, {}),
        ("b", 3.0, 4.0, 3, {}),
        ("c", 3.5, 3.75, 4, {"n": 1}),
    ]


@pytest.mark.parametrize("duplicate", [copy.copy, copy.deepcopy, lambda n: pickle.loads(pickle.dumps(n))])
def test_node_copies_are_new_objects_throughout(job, duplicate):
    dup = duplicate(job)
    originals = all_nodes(job)
    copies = all_nodes(dup)
    assert len(copies) == len(originals)
    for original, new in zip(originals, copies):
        assert new is not original
        assert new.extra is not original.extra
        assert new.extra == original.extra
    # Changing the copy leaves the original alone, and the other way round.
    dup.nodes[1].nodes[0].name = "changed"
    dup.nodes[0].extra["new"] = 1
    dup.append(Node("added", 5.0, 6.0, {}))
    job.nodes[0].start = -1.0
    assert serialize_node_(job) == NODE_RECORD.replace("[a,1.0", "[a,-1.0")
    assert dup.nodes[0].start == 1.0
    assert [n.name for n in dup.nodes] == ["a", "b", "added"]


def test_node_shared_by_two_parents_comes_back_as_separate_copies():
    shared = make_node("shared", 1.0, 2.0, 9, {"s": 1})
    top = make_node("top", 0.0, 3.0, 1)
    left = make_node("left", 0.5, 2.5, 2)
    right = make_node("right", 0.5, 2.5, 3)
    left.append(shared)
    right.append(shared)
    top.append(left)
    top.append(right)
    dup = copy.deepcopy(top)
    assert serialize_node_(dup) == serialize_node_(top)
    left_copy, right_copy = dup.nodes[0].nodes[0], dup.nodes[1].nodes[0]
    assert left_copy is not right_copy
    left_copy.name = "only left"
    assert right_copy.name == "shared"


@pytest.mark.parametrize(
    ("start", "end"),
    [(math.inf, math.inf), (-math.inf, math.inf), (-0.0, 1e-07), (1e16, 5e-324), (math.nan, 0.1)],
)
def test_node_special_floats_survive_pickling(start, end):
    node = Node("f", start, end, {})
    back = pickle.loads(pickle.dumps(node))
    for original, new in [(start, back.start), (end, back.end)]:
        if math.isnan(original):
            assert math.isnan(new)
        else:
            assert new == original
            assert math.copysign(1.0, new) == math.copysign(1.0, original)


def test_node_extra_that_cannot_be_read_back_becomes_empty_with_a_warning(capfd):
    class Opaque:
        pass

    node = Node("x", 1.0, 2.0, {"o": Opaque()})
    node.append(Node("child", 1.5, 1.6, {"fine": [1, 2]}))
    state = pickle.dumps(node)
    capfd.readouterr()
    back = pickle.loads(state)
    out = capfd.readouterr().out
    assert out.startswith("warning: {'o': <")
    assert ", error: " in out
    assert out.endswith("\n") and out.count("\n") == 1
    assert back.extra == {}
    assert back.nodes[0].extra == {"fine": [1, 2]}


def test_node_deep_chain_round_trips():
    depth = 200_000
    top = Node("n", 0.0, 1.0, {})
    tail = top
    for i in range(depth - 1):
        child = Node("n", float(i), 1.0, {})
        tail.append(child)
        tail = child
    back = pickle.loads(pickle.dumps(top))
    assert serialize_node_(back) == serialize_node_(top)
    level, current = 1, back
    while current.nodes:
        (current,) = current.nodes
        level += 1
    assert level == depth


@pytest.mark.parametrize("shape", ["self", "two", "deep"])
def test_node_cycle_is_refused_with_value_error(shape):
    a = Node("a", 0.0, 1.0, {})
    if shape == "self":
        a.append(a)
        closing = a
    elif shape == "two":
        b = Node("b", 0.0, 1.0, {})
        a.append(b)
        b.append(a)
        closing = b
    else:
        tail = a
        for i in range(1000):
            child = Node(f"c{i}", 0.0, 1.0, {})
            tail.append(child)
            tail = child
        tail.append(a)
        closing = tail
    try:
        for action in (serialize_node_, pickle.dumps, copy.copy, copy.deepcopy, Node.__getstate__):
            with pytest.raises(ValueError):
                action(a)
    finally:
        closing.nodes = []  # break the cycle so the nodes can be freed


def test_node_in_a_tree_cycle_is_refused():
    tree = Tree("t")
    loop = Node("loop", 0.0, 1.0, {})
    loop.append(loop)
    tree.root.append(loop)
    try:
        with pytest.raises(ValueError):
            pickle.dumps(tree)
        with pytest.raises(ValueError):
            copy.deepcopy(tree)
    finally:
        loop.nodes = []


@pytest.mark.parametrize("bad", [NODE_RECORD.encode(), 1, None])
def test_node_setstate_with_non_str_raises_type_error(bad):
    fresh = Node.__new__(Node)
    with pytest.raises(TypeError):
        fresh.__setstate__(bad)


def test_node_setstate_with_bad_record_raises_value_error():
    fresh = Node.__new__(Node)
    with pytest.raises(ValueError, match="no star here"):
        fresh.__setstate__("no star here")


def test_node_setstate_fills_a_new_instance():
    fresh = Node.__new__(Node)
    assert fresh.__setstate__("n1*[a,1.0,2.0,7$0#]") is None
    assert (fresh.name, fresh.start, fresh.end, fresh.nid, fresh.extra, fresh.nodes) == (
        "a", 1.0, 2.0, 7, {}, [])


# --- Tree pickling --------------------------------------------------------------------------

TREE_RECORD = "t1^job42,,0,1,2,1,1e-07,13#{'host': 'x'}%n1*[None,inf,inf,0$0#[step,1.0,2.5,0$0#]]"


@pytest.fixture
def job42() -> Tree:
    tree = Tree("job42", {"host": "x"})
    tree.discover("step", 1.0, {})
    tree.finish("step", 2.5, {})
    return tree


def test_tree_state_is_the_tree_record(job42):
    assert serialize_tree_(job42) == TREE_RECORD
    assert job42.__getstate__() == TREE_RECORD
    assert job42.__reduce_ex__(2)[2] == TREE_RECORD


@pytest.mark.parametrize("protocol", PROTOCOLS)
def test_tree_pickle_round_trip(job42, protocol):
    back = pickle.loads(pickle.dumps(job42, protocol=protocol))
    assert type(back) is Tree
    assert back is not job42
    assert back == job42
    assert serialize_tree_(back) == serialize_tree_(job42)
    assert (back.tid, back.mode, back.count, back.depth, back.extra) == ("job42", 0, 1, 2, {"host": "x"})


@pytest.mark.parametrize("duplicate", [copy.copy, copy.deepcopy])
def test_tree_copies_are_equal_and_independent(job42, duplicate):
    dup = duplicate(job42)
    assert dup == job42
    assert dup.root is not job42.root
    assert dup.root.nodes[0] is not job42.root.nodes[0]
    assert dup.extra is not job42.extra
    dup.extra["host"] = "y"
    dup.root.nodes[0].end = 9.0
    dup.discover("more", 3.0, {})
    dup.finish("more", 4.0, {})
    assert serialize_tree_(job42) == TREE_RECORD
    assert dup != job42


def test_tree_with_varied_header_round_trips():
    tree = Tree("t-ü", {"commas, ^ # %": [1, "x,y"]}, True, 16, 0.5)
    tree.mode = 2
    tree.non_mono()
    for name, start, end in [("a", 1.0, 3.0), ("b", 1.5, 2.0), ("c", 4.0, 4.0)]:
        tree.discover(name, start, {"n": name})
        if name == "b":
            tree.finish("b", end, {})
            tree.finish("a", 3.0, {"done": True})
        elif name == "c":
            tree.finish("c", end, {})
    tree.count = -3
    back = pickle.loads(pickle.dumps(tree))
    assert back == tree
    assert serialize_tree_(back) == serialize_tree_(tree)
    assert back.mode == 2 and back.count == -3
    assert serialize_tree_(back).startswith("t1^t-ü,,2,-3,")


def test_tree_open_nodes_are_not_carried_by_the_copy():
    tree = Tree("open")
    tree.discover("outer", 1.0, {})
    tree.discover("inner", 2.0, {})
    dup = copy.deepcopy(tree)
    assert dup == tree
    assert [n.name for n in tree.stk] == ["None", "outer", "inner"]
    assert not any(n.name in ("outer", "inner") for n in dup.stk)
    # The open nodes themselves are part of the hierarchy and are copied as nodes.
    assert [n.name for n in dup.root.nodes] == ["outer"]
    assert dup.root.nodes[0] is not tree.root.nodes[0]


def test_tree_extra_that_cannot_be_read_back_becomes_empty_with_a_warning(capfd):
    tree = Tree("w", {"fn": len})
    state = pickle.dumps(tree)
    capfd.readouterr()
    back = pickle.loads(state)
    out = capfd.readouterr().out
    assert out.startswith("warning: {'fn': <built-in function len>}, error: ")
    assert back.extra == {}
    assert back.tid == "w"


def test_tree_without_root_cannot_be_unpickled():
    tree = Tree("rootless")
    tree.root = None
    state = tree.__getstate__()
    assert state.endswith("%n1*")
    with pytest.raises(ValueError):
        pickle.loads(pickle.dumps(tree))


@pytest.mark.parametrize("bad", [TREE_RECORD.encode(), 1, None])
def test_tree_setstate_with_non_str_raises_type_error(bad):
    fresh = Tree.__new__(Tree)
    with pytest.raises(TypeError):
        fresh.__setstate__(bad)


def test_tree_setstate_with_bad_record_raises_value_error():
    fresh = Tree.__new__(Tree)
    with pytest.raises(ValueError, match="^x1\\^whole text$"):
        fresh.__setstate__("x1^whole text")


def test_tree_setstate_fills_a_new_instance():
    fresh = Tree.__new__(Tree)
    assert fresh.__setstate__(TREE_RECORD) is None
    assert fresh == deserialize_tree_(TREE_RECORD)
    assert [n.name for n in fresh.root.nodes] == ["step"]


def test_mixed_objects_pickled_together(job42, job):
    stats = make_stats(**EXAMPLE_FIELDS)
    back_tree, back_node, back_stats = pickle.loads(pickle.dumps((job42, job, stats)))
    assert back_tree == job42
    assert serialize_node_(back_node) == serialize_node_(job)
    assert serialize_forest_(back_stats) == EXAMPLE_RECORD
    assert deserialize_node_(NODE_RECORD).name == "job"


# --- every protocol, subclasses and direct calls of the reduction --------------------------------


def test_every_protocol_and_direct_reduction_on_classes_and_subclasses():
    # Before these reductions existed, some of these calls ended the process: run them in a child.
    out = run_child(
        """
        import copy, pickle, _quobe

        class SubNode(_quobe.Node): pass
        class SubTree(_quobe.Tree): pass
        class SubStats(_quobe.ForestStats): pass

        def make(cls):
            if issubclass(cls, _quobe.Node):
                obj = cls("a", 1.0, 2.0, {"k": 1})
                obj.append(_quobe.Node("b", 1.5, 1.75))
            elif issubclass(cls, _quobe.Tree):
                obj = cls("job", {"x": 2})
                obj.discover("a", 1.0, {})
                obj.finish("a", 2.0, {})
            else:
                obj = cls()
                obj.quobe_tpl = "tpl"
            return obj

        for cls in (_quobe.Node, _quobe.Tree, _quobe.ForestStats, SubNode, SubTree, SubStats):
            obj = make(cls)
            state = obj.__getstate__()
            if cls.__module__ == "__main__":
                obj.note = "an instance attribute"
            copies = [pickle.loads(pickle.dumps(obj, p)) for p in range(pickle.HIGHEST_PROTOCOL + 1)]
            copies += [copy.copy(obj), copy.deepcopy(obj)]
            for reduced in [obj.__reduce__()] + [obj.__reduce_ex__(p) for p in range(6)]:
                assert reduced[1] == (cls,) and reduced[2] == state, reduced
                assert len(reduced) == 3
                copies.append(reduced[0](*reduced[1]))
                copies[-1].__setstate__(reduced[2])
            for c in copies:
                assert type(c) is cls and c.__getstate__() == state
                assert not hasattr(c, "note")  # the pickle holds the class and the record only
            print(cls.__name__, len(copies))
        """
    )
    assert [line.split()[0] for line in out.splitlines()] == [
        "Node", "Tree", "ForestStats", "SubNode", "SubTree", "SubStats"]


@pytest.mark.parametrize("cls", [Node, Tree, ForestStats])
def test_reduction_of_an_instance_made_by_new_alone_raises(cls):
    empty = cls.__new__(cls)
    for call in (empty.__reduce__, lambda: empty.__reduce_ex__(0), lambda: pickle.dumps(empty, 0)):
        with pytest.raises(TypeError, match="made by __new__ alone"):
            call()
