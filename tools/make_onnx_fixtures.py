#!/usr/bin/python3
"""Writes the ONNX reader's fixtures into tests/data/onnx/.

Small torch models are exported with torch.onnx.export (batch fixed to 1,
opsets 11 and 13, float32 and float64 weights) and further models are built
with onnx.helper. For every model the expected tensor circuit is written to
cases.json: per node its kind, inputs, output shape, attributes and weights
(weights in the node's own layout, values row-major), or the text the
reading must fail with. The expectations are computed here from the torch
modules and the helper inputs, not from the reader.

Runs on /usr/bin/python3 with Debian's python3-torch and python3-onnx; the
tests only read the written files. Usage: tools/make_onnx_fixtures.py
"""

import io
import json
import os
import sys

import numpy as np
import onnx
import torch
from onnx import TensorProto, helper, numpy_helper

OUT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests",
                   "data", "onnx")
CASES = []
INT64_MAX = 9223372036854775807


def flat(a):
    return [float(v) for v in np.asarray(a, dtype=np.float64).reshape(-1)]


def weight(a):
    a = np.asarray(a, dtype=np.float64)
    return {"shape": list(a.shape), "values": flat(a)}


def add_case(name, model_bytes, expect, fixed_batch=False, random=False):
    with open(os.path.join(OUT, name + ".onnx"), "wb") as f:
        f.write(model_bytes)
    case = {"file": name + ".onnx", "fixedBatch": fixed_batch,
            "randomWeights": random}
    case.update(expect)
    CASES.append(case)


def export(module, shape, opset, dtype=torch.float32, dynamic=False,
           fix_batch=False):
    """The module exported; with dynamic the batch axis is symbolic in the
    export (so that size(0) becomes Shape and Gather), and with fix_batch
    the file's input then declares batch 1 again."""
    module.eval()
    module = module.to(dtype)
    buf = io.BytesIO()
    axes = {"input": {0: "batch"}} if dynamic else None
    with torch.no_grad():
        torch.onnx.export(module, torch.zeros(*shape, dtype=dtype), buf,
                          opset_version=opset, input_names=["input"],
                          output_names=["output"], dynamic_axes=axes)
    if not fix_batch:
        return buf.getvalue()
    model = onnx.load_from_string(buf.getvalue())
    model.graph.input[0].type.tensor_type.shape.dim[0].dim_value = shape[0]
    return model.SerializeToString()


def input_node(shape):
    return {"type": "Input", "inputs": [], "outputShape": [0] + list(shape[1:])}


def conv_node(conv, inputs, out_shape):
    w = conv.weight.detach().double().numpy()
    groups = conv.groups
    stored = w.transpose(2, 3, 1, 0) if groups <= 1 else w.transpose(2, 3, 0, 1)
    pr, pc = conv.padding
    n = {"type": "Convolution", "inputs": inputs, "outputShape": out_shape,
         "kernel": list(conv.kernel_size), "strides": list(conv.stride),
         "padding": [pc, pc, pr, pr], "filters": conv.out_channels,
         "groups": groups, "bias": conv.bias is not None,
         "weights": {"filters": weight(stored)}}
    if conv.bias is not None:
        n["weights"]["bias"] = weight(conv.bias.detach().double().numpy()[None, :])
    return n


def fc_node(lin, inputs, out_shape):
    n = {"type": "Fully_Connected", "inputs": inputs, "outputShape": out_shape,
         "units": lin.out_features, "bias": lin.bias is not None,
         "weights": {"weights": weight(lin.weight.detach().double().numpy().T)}}
    if lin.bias is not None:
        n["weights"]["bias"] = weight(lin.bias.detach().double().numpy())
    return n


def poly_node(coeffs, inputs, out_shape):
    return {"type": "Polynomial", "inputs": inputs, "outputShape": out_shape,
            "coeffs": coeffs, "activation": "poly"}


# ---------------------------------------------------------------------------
# Torch models


class Mlp(torch.nn.Module):
    def __init__(self):
        super().__init__()
        self.fc1 = torch.nn.Linear(6, 5)
        self.fc2 = torch.nn.Linear(5, 3)

    def forward(self, x):
        x = self.fc1(x)
        return self.fc2(x * x)


class Cnn(torch.nn.Module):
    def __init__(self):
        super().__init__()
        self.conv = torch.nn.Conv2d(2, 3, 3, stride=1, padding=1)
        self.pool = torch.nn.AvgPool2d(2)
        self.fc = torch.nn.Linear(3 * 3 * 3, 4)

    def forward(self, x):
        x = self.conv(x)
        x = self.pool(x * x)
        x = self.fc(torch.flatten(x, 1))
        return 0.5 * x + 0.25 * x ** 2


class ViewNet(torch.nn.Module):
    def __init__(self):
        super().__init__()
        self.conv = torch.nn.Conv2d(1, 2, 2, stride=2)
        self.fc = torch.nn.Linear(2 * 2 * 2, 3)

    def forward(self, x):
        x = self.conv(x)
        x = x.view(x.size(0), -1)
        return self.fc(x)


def torch_cases():
    torch.manual_seed(7)
    mlp = Mlp()
    cnn = Cnn()
    view = ViewNet()
    for opset in (11, 13):
        for dtype, tag in ((torch.float32, ""), (torch.float64, "_f64")):
            add_case("mlp_opset%d%s" % (opset, tag),
                     export(mlp, (1, 6), opset, dtype),
                     {"nodes": [input_node((1, 6)),
                                fc_node(mlp.fc1, [0], [0, 5]),
                                poly_node([0, 0, 1], [1], [0, 5]),
                                fc_node(mlp.fc2, [2], [0, 3])]})
            add_case("cnn_opset%d%s" % (opset, tag),
                     export(cnn, (1, 2, 6, 6), opset, dtype),
                     {"nodes": [input_node((1, 2, 6, 6)),
                                conv_node(cnn.conv, [0], [0, 3, 6, 6]),
                                poly_node([0, 0, 1], [1], [0, 3, 6, 6]),
                                {"type": "Average_Pooling", "inputs": [2],
                                 "outputShape": [0, 3, 3, 3], "kernel": [2, 2],
                                 "strides": [2, 2], "padding": [0, 0, 0, 0]},
                                {"type": "Flatten", "inputs": [3],
                                 "outputShape": [0, 27]},
                                fc_node(cnn.fc, [4], [0, 4]),
                                poly_node([0, 0.5, 0.25], [5], [0, 4])]})
        add_case("view_opset%d" % opset, export(view, (1, 1, 4, 4), opset, dynamic=True, fix_batch=True),
                 {"nodes": [input_node((1, 1, 4, 4)),
                            conv_node(view.conv, [0], [0, 2, 2, 2]),
                            {"type": "Reshape", "inputs": [1],
                             "outputShape": [0, 8], "newShape": [0, 8]},
                            fc_node(view.fc, [2], [0, 3])]})
    # The same export read with the batch fixed by the model.
    add_case("view_fixed_batch",
             export(view, (1, 1, 4, 4), 13, dynamic=True, fix_batch=True),
             {"nodes": [{"type": "Input", "inputs": [],
                         "outputShape": [1, 1, 4, 4]},
                        conv_node(view.conv, [0], [1, 2, 2, 2]),
                        {"type": "Reshape", "inputs": [1],
                         "outputShape": [1, 8], "newShape": [1, 8]},
                        fc_node(view.fc, [2], [1, 3])]},
             fixed_batch=True)
    # Dynamic batch: the view's Shape needs the batch size.
    add_case("view_dynamic_batch",
             export(view, (1, 1, 4, 4), 13, dynamic=True),
             {"error": "export the model with a fixed batch size"})


# ---------------------------------------------------------------------------
# onnx.helper models


def make(nodes, inputs, outputs, inits=(), opset=13, name="g"):
    graph = helper.make_graph(nodes, name, inputs, outputs, list(inits))
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", opset)])
    return model.SerializeToString()


def vinfo(name, shape, elem=TensorProto.FLOAT):
    return helper.make_tensor_value_info(name, elem, shape)


def init(name, array, dtype=np.float32):
    return numpy_helper.from_array(np.asarray(array, dtype=dtype), name)


def bare_tensor(name, dims):
    """A FLOAT tensor that declares dims and holds no values."""
    t = TensorProto()
    t.name = name
    t.data_type = TensorProto.FLOAT
    t.dims.extend(dims)
    return t


def conv_helper(name, inp, out, w, b=None, **attrs):
    ins = [inp, w] + ([b] if b else [])
    return helper.make_node("Conv", ins, [out], name=name, **attrs)


def helper_cases():
    rng = np.random.default_rng(3)
    x = vinfo("x", [1, 2, 4, 4])
    w = rng.standard_normal((3, 2, 3, 3)).astype(np.float32)
    conv_expect = {"type": "Convolution", "name": "c1", "inputs": [0],
                   "outputShape": [0, 3, 2, 2], "filters": 3,
                   "weights": {"filters": weight(w.transpose(2, 3, 1, 0))}}

    # Identity at the end: the declared output resolves to the convolution.
    add_case("identity_at_end",
             make([conv_helper("c1", "x", "c", "w", kernel_shape=[3, 3]),
                   helper.make_node("Identity", ["c"], ["y"], name="id")],
                  [x], [vinfo("y", None)], [init("w", w)]),
             {"nodes": [input_node((1, 2, 4, 4)), conv_expect]})

    # A node after the real output in file order: it is a dead end.
    add_case("node_after_output",
             make([conv_helper("c1", "x", "c", "w", kernel_shape=[3, 3]),
                   conv_helper("c2", "c", "z", "w2", kernel_shape=[1, 1])],
                  [x], [vinfo("c", None)],
                  [init("w", w), init("w2", np.ones((1, 3, 1, 1)))]),
             {"error": "does not lead to the model output"})
    # The same with a folded operation after the output: no node, accepted.
    add_case("folded_after_output",
             make([conv_helper("c1", "x", "c", "w", kernel_shape=[3, 3]),
                   helper.make_node("Mul", ["c", "two"], ["z"], name="m")],
                  [x], [vinfo("c", None)],
                  [init("w", w), init("two", 2.0)]),
             {"nodes": [input_node((1, 2, 4, 4)), conv_expect]})
    add_case("two_outputs",
             make([conv_helper("c1", "x", "c", "w", kernel_shape=[3, 3])],
                  [x], [vinfo("c", None), vinfo("x", None)], [init("w", w)]),
             {"error": "single output only"})
    # Mul by 2, Add 1 at the end of a convolution: one polynomial node.
    add_case("poly_at_end",
             make([conv_helper("c1", "x", "c", "w", kernel_shape=[3, 3]),
                   helper.make_node("Mul", ["c", "two"], ["m"], name="m"),
                   helper.make_node("Add", ["m", "one"], ["y"], name="a")],
                  [x], [vinfo("y", None)],
                  [init("w", w), init("two", 2.0), init("one", 1.0)]),
             {"nodes": [input_node((1, 2, 4, 4)), conv_expect,
                        poly_node([1, 2], [1], [0, 3, 2, 2])]})
    # Cast and Reciprocal of weights, Div, Neg, Sub and Pow on scalars fold
    # into the polynomial -(x/4 - 3)^1 ... here: y = (x * r) where r = 1/4
    # cast to DOUBLE, then Neg, then Sub 3, then Pow 2 of a monomial chain.
    nodes = [helper.make_node("Reciprocal", ["four"], ["r"], name="rec"),
             helper.make_node("Cast", ["r"], ["rd"], to=TensorProto.DOUBLE,
                              name="cast"),
             helper.make_node("Mul", ["x", "rd"], ["q"], name="mul"),
             helper.make_node("Neg", ["q"], ["n"], name="neg"),
             helper.make_node("Pow", ["n", "two"], ["p"], name="pow"),
             helper.make_node("Div", ["p", "half"], ["d"], name="div"),
             helper.make_node("Sub", ["d", "three"], ["y"], name="sub")]
    add_case("folding_chain",
             make(nodes, [vinfo("x", [1, 3])], [vinfo("y", None)],
                  [init("four", 4.0), init("two", 2.0), init("half", 0.5),
                   init("three", 3.0)]),
             {"nodes": [input_node((1, 3)),
                        poly_node([-3, 0, 0.125], [0], [0, 3])]})
    # Cast of a weight to INT32 truncates, to BOOL gives 0/1; the folded
    # constants feed a Reshape target through Concat.
    nodes = [helper.make_node("Cast", ["c"], ["ci"], to=TensorProto.INT32),
             helper.make_node("Cast", ["z"], ["zb"], to=TensorProto.BOOL),
             helper.make_node("Add", ["ci", "zb"], ["s"]),
             helper.make_node("Mul", ["x", "s"], ["y"])]
    add_case("cast_weights",
             make(nodes, [vinfo("x", [1, 3])], [vinfo("y", None)],
                  [init("c", -2.7), init("z", 0.5)]),
             {"nodes": [input_node((1, 3)), poly_node([0, -1], [0], [0, 3])]})
    # Shape, Gather, Unsqueeze, Concat and Reshape with opset 11 attribute
    # forms, and Transpose of data.
    nodes = [helper.make_node("Shape", ["x"], ["s"]),
             helper.make_node("Gather", ["s", "i0"], ["b"], axis=0),
             helper.make_node("Unsqueeze", ["b"], ["bu"], axes=[0]),
             helper.make_node("Concat", ["bu", "m1"], ["shape"], axis=0),
             helper.make_node("Transpose", ["x"], ["t"], perm=[0, 2, 1],
                              name="tr"),
             helper.make_node("Reshape", ["t", "shape"], ["y"], name="rs")]
    add_case("shape_ops_opset11",
             make(nodes, [vinfo("x", [1, 2, 3])], [vinfo("y", None)],
                  [init("i0", 0, np.int64), init("m1", [-1], np.int64)],
                  opset=11),
             {"nodes": [input_node((1, 2, 3)),
                        {"type": "Transpose", "name": "tr", "inputs": [0],
                         "perm": [0, 2, 1], "outputShape": [0, 3, 2]},
                        {"type": "Reshape", "name": "rs", "inputs": [1],
                         "newShape": [0, 6], "outputShape": [0, 6]}]})

    # Every element type, raw and typed, folded into a sum that scales x.
    values = {TensorProto.FLOAT: np.float32, TensorProto.DOUBLE: np.float64,
              TensorProto.INT8: np.int8, TensorProto.UINT8: np.uint8,
              TensorProto.INT16: np.int16, TensorProto.UINT16: np.uint16,
              TensorProto.INT32: np.int32, TensorProto.UINT32: np.uint32,
              TensorProto.INT64: np.int64, TensorProto.UINT64: np.uint64,
              TensorProto.BOOL: np.bool_}
    inits = []
    total = 0.0
    k = 0
    for t, npt in values.items():
        v = np.array(1 if npt == np.bool_ else (-3 if np.issubdtype(npt, np.signedinteger) else 5)).astype(npt)
        raw = numpy_helper.from_array(v, "raw%d" % k)
        inits.append(raw)
        total += float(v)
        k += 1
        if t in (TensorProto.FLOAT, TensorProto.DOUBLE, TensorProto.INT32,
                 TensorProto.INT64, TensorProto.UINT64):
            typed = helper.make_tensor("typed%d" % k, t, [], [v.item()], raw=False)
            inits.append(typed)
            total += float(v)
            k += 1
    nodes = []
    acc = inits[0].name
    for j, t in enumerate(inits[1:]):
        nodes.append(helper.make_node("Add", [acc, t.name], ["acc%d" % j]))
        acc = "acc%d" % j
    nodes.append(helper.make_node("Mul", ["x", acc], ["y"]))
    add_case("element_types",
             make(nodes, [vinfo("x", [1, 2])], [vinfo("y", None)], inits),
             {"nodes": [input_node((1, 2)), poly_node([0, total], [0], [0, 2])]})
    add_case("float16_weight",
             make([helper.make_node("Mul", ["x", "h"], ["y"])],
                  [vinfo("x", [1, 2])], [vinfo("y", None)],
                  [init("h", 1.5, np.float16)]),
             {"error": "Bad data type 10"})

    # Huge dims: refused before anything is allocated.
    big = bare_tensor("big", [1 << 20, 1 << 20])
    add_case("huge_dims",
             make([helper.make_node("Mul", ["x", "big"], ["y"])],
                  [vinfo("x", [1, 2])], [vinfo("y", None)], [big]),
             {"error": "more than 2147483647 elements"})
    big = bare_tensor("big", [1 << 33])
    add_case("dim_above_int32",
             make([helper.make_node("Mul", ["x", "big"], ["y"])],
                  [vinfo("x", [1, 2])], [vinfo("y", None)], [big]),
             {"error": "outside the 32-bit integer range"})
    # Pow by 10^12 and a folded degree above the limit.
    add_case("pow_huge_exponent",
             make([helper.make_node("Pow", ["x", "e"], ["y"])],
                  [vinfo("x", [1, 2])], [vinfo("y", None)],
                  [init("e", 1e12)]),
             {"error": "Pow operator should have a positive integer exponent"})
    add_case("pow_degree_limit",
             make([helper.make_node("Pow", ["x", "e"], ["p"]),
                   helper.make_node("Pow", ["p", "e"], ["y"])],
                  [vinfo("x", [1, 2])], [vinfo("y", None)], [init("e", 9.0)]),
             {"error": "above the supported maximum of 64"})
    # Integer attributes beyond int32 are refused.
    add_case("group_above_int32",
             make([conv_helper("c1", "x", "y", "w", kernel_shape=[3, 3],
                               group=(1 << 32) + 1)],
                  [x], [vinfo("y", None)], [init("w", w)]),
             {"error": "outside the 32-bit integer range"})
    add_case("unsupported_ops",
             make([helper.make_node("Relu", ["x"], ["a"]),
                   helper.make_node("LSTM", ["a"], ["b"]),
                   helper.make_node("Relu", ["b"], ["y"])],
                  [vinfo("x", [1, 2])], [vinfo("y", None)]),
             {"error": "currently-unsupported operator type(s): LSTM, Relu"})
    add_case("two_inputs",
             make([helper.make_node("Add", ["b", "a"], ["y"])],
                  [vinfo("b", [1, 2]), vinfo("a", [1, 2])], [vinfo("y", None)]),
             {"error": "(for example, a and b)"})
    add_case("input_1d",
             make([helper.make_node("Neg", ["x"], ["y"])],
                  [vinfo("x", [10])], [vinfo("y", None)]),
             {"error": "Expecting the NN input to be at least 2D"})

    # Not a model at all, and truncated models.
    with open(os.path.join(OUT, "garbage.onnx"), "wb") as f:
        f.write(b"\xff\xff\xff\xff\x0fnot an onnx model at all")
    CASES.append({"file": "garbage.onnx", "fixedBatch": False,
                  "randomWeights": False, "error": "Malformed ONNX model data"})
    whole = open(os.path.join(OUT, "cnn_opset13.onnx"), "rb").read()
    with open(os.path.join(OUT, "truncated.onnx"), "wb") as f:
        f.write(whole[: len(whole) * 2 // 3])
    CASES.append({"file": "truncated.onnx", "fixedBatch": False,
                  "randomWeights": False, "error": "Malformed ONNX model data"})


def main():
    os.makedirs(OUT, exist_ok=True)
    torch_cases()
    helper_cases()
    with open(os.path.join(OUT, "cases.json"), "w") as f:
        json.dump(CASES, f, indent=1)
        f.write("\n")
    print("wrote %d cases to %s" % (len(CASES), OUT))


if __name__ == "__main__":
    sys.exit(main())
