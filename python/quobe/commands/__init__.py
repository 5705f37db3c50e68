"""The sub-commands of `python -m quobe`: one module each, with `register(subparsers)`, which adds
the command's parser and sets its handler (`args.handler(args) -> int`). What they share is in
`quobe.commands.common`."""
