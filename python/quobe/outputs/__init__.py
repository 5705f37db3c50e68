"""The output formats: each a class in a module of this package, with the file name suffixes it
writes and how it writes a selection of trees to a stream or a path (see `quobe.outputs.base`).

  base.py       the interface, suffix dispatch, atomic writing to a path
  graphviz.py   DOT text (.dot, .gv) and Graphviz renderings (.svg, .png, .pdf) of any DOT source
  tree_dot.py   the DOT graph of the trees themselves (`dot`)
  callgraph.py  the call graph (`graph`)
  flame.py      flame graphs (.svg, .html) and exports (.speedscope.json, .folded) (`flame`)
  diff_flame.py differential flame graphs (.svg, .html) of two recordings (`diff -o`)
  chrome.py     Chrome Trace Event JSON (`chrome`)
  pstats.py     cProfile's stats format (`pstats`)

A new format is one new module with one class; the command that offers it lists it.
"""
