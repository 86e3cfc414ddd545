# SPDX-License-Identifier: Apache-2.0
"""The Python examples of the README and of every page of docs/, run as
written, in a folder that has the bundled examples/ and the built module at
build/python/ where the examples look for them, and an out/ to write to.
"""
import os
import pathlib
import re
import subprocess
import sys

import pytest

SOURCE = pathlib.Path(__file__).resolve().parents[2]
PAGES = [SOURCE / "README.md", *sorted((SOURCE / "docs").glob("*.md"))]


def python_examples():
    for page in PAGES:
        blocks = re.findall(r"^```python\n(.*?)^```$", page.read_text(),
                            re.MULTILINE | re.DOTALL)
        for i, code in enumerate(blocks):
            yield pytest.param(code, id=f"{page.relative_to(SOURCE)}#{i}")


EXAMPLES = list(python_examples())


def test_the_python_page_and_the_readme_have_examples():
    ids = {p.id.split("#")[0] for p in EXAMPLES}
    assert {"README.md", "docs/python.md"} <= ids


@pytest.mark.parametrize("code", EXAMPLES)
def test_example_runs(code, tmp_path):
    (tmp_path / "examples").symlink_to(SOURCE / "examples")
    (tmp_path / "build").mkdir()
    built = pathlib.Path(os.environ["PYTHONPATH"].split(os.pathsep)[0])
    (tmp_path / "build" / "python").symlink_to(built)
    (tmp_path / "out").mkdir()
    # A process of its own, as a reader would run it, with the module
    # found the way the example finds it.
    env = {k: v for k, v in os.environ.items()
           if k not in ("PYTHONPATH", "DMAP_PLUGIN")}
    result = subprocess.run([sys.executable, "-c", code], cwd=tmp_path,
                            env=env, capture_output=True, text=True,
                            timeout=300)
    assert result.returncode == 0, result.stderr
