#!/usr/bin/python3
"""Writes the ONNX reader's fixtures into tests/data/onnx/.

Small torch models are exported with torch.onnx.export (batch fixed to 1,
opsets 11 and 13, float32 and float64 weights) and further models are built
with onnx.helper. For every model the expected tensor circuit is written to
cases.json: per node its kind, inputs, output shape, attributes and weights
(weights in the node's own layout, values row-major), or the text the
reading must fail with. The expectations are computed here from the torch
modules and the helper inputs, not from the reader.

It also writes the Keras-layout HDF5 weights of the hand-written layer-list
JSON models in tests/data/nn_json/ and their expected circuits (after the
weights are loaded) to tests/data/nn_json/cases.json.

It also writes a CryptoNets-shaped MNIST network (cryptonets.onnx) with
random images and torch's float64 outputs (cryptonets.json), read by the
encrypted network's tests and benchmark.

Runs on /usr/bin/python3 with Debian's python3-torch, python3-onnx and
python3-h5py; the tests only read the written files.
Usage: tools/make_onnx_fixtures.py [cryptonets]
(with "cryptonets", only that network is written).
"""

import io
import json
import os
import sys

import h5py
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
           fix_batch=False, keep_bn=False):
    """The module exported; with dynamic the batch axis is symbolic in the
    export (so that size(0) becomes Shape and Gather), and with fix_batch
    the file's input then declares batch 1 again. keep_bn exports batch
    normalisation as its own node (torch folds it into the convolution
    before it otherwise)."""
    module.eval()
    module = module.to(dtype)
    buf = io.BytesIO()
    axes = {"input": {0: "batch"}} if dynamic else None
    with torch.no_grad():
        torch.onnx.export(module, torch.zeros(*shape, dtype=dtype), buf,
                          opset_version=opset, input_names=["input"],
                          output_names=["output"], dynamic_axes=axes,
                          training=(torch.onnx.TrainingMode.PRESERVE
                                    if keep_bn else
                                    torch.onnx.TrainingMode.EVAL))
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


class ConvNet(torch.nn.Module):
    def __init__(self):
        super().__init__()
        self.conv = torch.nn.Conv2d(2, 4, 3, stride=2, padding=1)
        self.dw = torch.nn.Conv2d(4, 4, 3, padding=1, groups=4, bias=False)
        self.bn = torch.nn.BatchNorm2d(4, eps=1e-3)
        self.pool = torch.nn.AvgPool2d(2, padding=1, count_include_pad=True)
        self.fc = torch.nn.Linear(36, 3)

    def forward(self, x):
        x = self.bn(self.dw(self.conv(x)))
        return self.fc(torch.flatten(self.pool(x), 1))


class PoolExcludingPads(torch.nn.Module):
    def __init__(self):
        super().__init__()
        self.pool = torch.nn.AvgPool2d(2, padding=1, count_include_pad=False)

    def forward(self, x):
        return self.pool(x)


class MatMuls(torch.nn.Module):
    def __init__(self):
        super().__init__()
        self.w = torch.nn.Parameter(torch.randn(4, 2))
        self.v = torch.nn.Parameter(torch.randn(5, 3))

    def forward(self, x):
        return torch.matmul(self.v, torch.matmul(x, self.w))


class Reductions(torch.nn.Module):
    def forward(self, x):
        return torch.sum(torch.mean(x, 1, keepdim=True), 2)


class Layouts(torch.nn.Module):
    def __init__(self):
        super().__init__()
        self.b = torch.nn.Parameter(torch.randn(4))

    def forward(self, x):
        x = x[:, :, 1:3, :]
        x = torch.squeeze(torch.unsqueeze(x, 1), 1)
        x = x.reshape(1, 4, 4)
        return x + self.b


def torch_layer_cases():
    torch.manual_seed(17)
    net = ConvNet()
    with torch.no_grad():
        net.bn.running_mean.copy_(torch.randn(4) * 0.3)
        net.bn.running_var.copy_(torch.rand(4) + 0.5)
        net.bn.weight.copy_(torch.rand(4) + 0.5)
        net.bn.bias.copy_(torch.randn(4) * 0.2)
    bn = net.bn
    bn_node = {"type": "Batch_Norm", "inputs": [2], "axis": 1,
               "epsilon": float(np.float32(1e-3)), "outputShape": [0, 4, 4, 4],
               "weights": {"scales": weight(bn.weight.detach()),
                           "biases": weight(bn.bias.detach()),
                           "means": weight(bn.running_mean),
                           "vars": weight(bn.running_var)}}
    for opset in (11, 13):
        add_case("convnet_opset%d" % opset, export(net, (1, 2, 8, 8), opset, keep_bn=True),
                 {"nodes": [input_node((1, 2, 8, 8)),
                            conv_node(net.conv, [0], [0, 4, 4, 4]),
                            conv_node(net.dw, [1], [0, 4, 4, 4]), bn_node,
                            {"type": "Average_Pooling", "inputs": [3],
                             "kernel": [2, 2], "strides": [2, 2],
                             "padding": [1, 1, 1, 1],
                             "outputShape": [0, 4, 3, 3]},
                            {"type": "Flatten", "inputs": [4],
                             "outputShape": [0, 36]},
                            fc_node(net.fc, [5], [0, 3])]})
        add_case("pool_excluding_pads_opset%d" % opset,
                 export(PoolExcludingPads(), (1, 1, 4, 4), opset),
                 {"nodes": [input_node((1, 1, 4, 4)),
                            {"type": "Average_Pooling", "inputs": [0],
                             "padding": [1, 1, 1, 1],
                             "outputShape": [0, 1, 3, 3]}]})
        add_case("reductions_opset%d" % opset,
                 export(Reductions(), (1, 3, 4), opset),
                 {"nodes": [input_node((1, 3, 4)),
                            {"type": "Reduce_Mean", "inputs": [0], "axis": 1,
                             "keepDims": True, "outputShape": [0, 1, 4]},
                            {"type": "Reduce_Sum", "inputs": [1], "axis": 2,
                             "keepDims": False, "outputShape": [0, 1]}]})
    mm = MatMuls()
    lay = Layouts()
    for opset in (11, 13):
        add_case("matmuls_opset%d" % opset, export(mm, (1, 3, 4), opset),
                 {"nodes": [input_node((1, 3, 4)),
                            {"type": "Matrix_Multiplication_Unary",
                             "inputs": [0], "weightIsLeft": False,
                             "outputShape": [0, 3, 2],
                             "weights": {"weights": weight(mm.w.detach())}},
                            {"type": "Matrix_Multiplication_Unary",
                             "inputs": [1], "weightIsLeft": True,
                             "outputShape": [0, 5, 2],
                             "weights": {"weights": weight(mm.v.detach())}}]})
        add_case("layouts_opset%d" % opset, export(lay, (1, 2, 4, 4), opset),
                 {"nodes": [input_node((1, 2, 4, 4)),
                            {"type": "Slice", "inputs": [0], "starts": [1],
                             "ends": [3], "axes": [2],
                             "outputShape": [0, 2, 2, 4]},
                            {"type": "Unsqueeze", "inputs": [1], "axes": [1],
                             "outputShape": [0, 1, 2, 2, 4]},
                            {"type": "Squeeze", "inputs": [2], "axes": [1],
                             "outputShape": [0, 2, 2, 4]},
                            {"type": "Reshape", "inputs": [3],
                             "newShape": [0, 4, 4], "outputShape": [0, 4, 4]},
                            {"type": "Add_Unary", "inputs": [4],
                             "weightIsLeft": False, "outputShape": [0, 4, 4],
                             "weights": {"weights": weight(lay.b.detach())}}]})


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

    # Two data items of different branches: a two-input node after the
    # pending polynomial of one of them is materialised.
    nodes = [helper.make_node("Transpose", ["x"], ["t"], perm=[0, 1, 2],
                              name="tr"),
             helper.make_node("Mul", ["x", "two"], ["x2"]),
             helper.make_node("Add", ["x2", "t"], ["y"], name="add")]
    add_case("binary_branches",
             make(nodes, [vinfo("x", [1, 2, 3])], [vinfo("y", None)],
                  [init("two", 2.0)]),
             {"nodes": [input_node((1, 2, 3)),
                        {"type": "Transpose", "inputs": [0]},
                        poly_node([0, 2], [0], [0, 2, 3]),
                        {"type": "Add_Binary", "name": "add", "inputs": [2, 1],
                         "outputShape": [0, 2, 3]}]})
    # Refusals of Reciprocal and Cast.
    for name, nodes, inits, error in (
            ("reciprocal_of_zero",
             [helper.make_node("Reciprocal", ["z"], ["r"]),
              helper.make_node("Mul", ["x", "r"], ["y"])],
             [init("z", [1.0, 0.0])],
             "Cannot apply element-wise inverse on a tensor with zero values"),
            ("reciprocal_of_data",
             [helper.make_node("Reciprocal", ["x"], ["y"])], [],
             "Reciprocal operator is only supported on weights, cannot apply "
             "it on data item x"),
            ("cast_data_to_int",
             [helper.make_node("Cast", ["x"], ["y"], to=TensorProto.INT32)], [],
             "a value of 6 given"),
            ("cast_weight_to_float16",
             [helper.make_node("Cast", ["c"], ["h"], to=TensorProto.FLOAT16),
              helper.make_node("Mul", ["x", "h"], ["y"])],
             [init("c", 2.0)], "encountered data type 10 that is not supported")):
        add_case(name, make(nodes, [vinfo("x", [1, 2])], [vinfo("y", None)],
                            inits), {"error": error})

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


# ---------------------------------------------------------------------------
# Layer-list JSON models: HDF5 weights and expected circuits

JSON_OUT = os.path.join(OUT, "..", "nn_json")


def json_cases():
    rng = np.random.default_rng(11)
    cases = []

    def keras(f, name, **datasets):
        for key, value in datasets.items():
            f["%s/%s/%s:0" % (name, name, key)] = value

    def dense(name, inputs, units, shape, kernel, bias=None):
        n = {"type": "Fully_Connected", "name": name, "inputs": inputs,
             "outputShape": shape, "units": units, "bias": bias is not None,
             "weights": {"weights": weight(kernel)}}
        if bias is not None:
            n["weights"]["bias"] = weight(bias)
        return n

    # Sequential: input, conv, square, pooling, flatten, dense.
    ck = rng.standard_normal((3, 3, 1, 2))
    cb = rng.standard_normal(2)
    dk = rng.standard_normal((18, 3))
    db = rng.standard_normal(3)
    with h5py.File(os.path.join(JSON_OUT, "sequential.h5"), "w") as f:
        keras(f, "conv", kernel=ck, bias=cb)
        keras(f, "dense", kernel=dk, bias=db)
    cases.append({"file": "sequential.json", "weights": "sequential.h5",
                  "nodes": [
                      {"type": "Input", "inputs": [],
                       "outputShape": [0, 6, 6, 1]},
                      {"type": "Convolution", "name": "conv", "inputs": [0],
                       "outputShape": [0, 6, 6, 2], "kernel": [3, 3],
                       "strides": [1, 1], "paddingMode": 1, "filters": 2,
                       "groups": 1, "bias": True,
                       "weights": {"filters": weight(ck),
                                   "bias": weight(cb[None, :])}},
                      {"type": "Polynomial", "name": "square", "inputs": [1],
                       "activation": "square", "outputShape": [0, 6, 6, 2]},
                      {"type": "Average_Pooling", "name": "pool",
                       "inputs": [2], "kernel": [2, 2], "strides": [2, 2],
                       "paddingMode": 0, "outputShape": [0, 3, 3, 2]},
                      {"type": "Flatten", "name": "flat", "inputs": [3],
                       "outputShape": [0, 18]},
                      dense("dense", [4], 3, [0, 3], dk, db)]})

    # Sequential with the input shape on its first dense layer, a
    # polynomial activation and batch normalisation.
    k1 = rng.standard_normal((5, 4))
    b1 = rng.standard_normal(4)
    k2 = rng.standard_normal((4, 2))
    b2 = rng.standard_normal(2)
    bn = {"moving_mean": rng.standard_normal(4),
          "moving_variance": rng.random(4) + 0.5,
          "gamma": rng.random(4) + 0.5, "beta": rng.standard_normal(4)}
    with h5py.File(os.path.join(JSON_OUT, "poly.h5"), "w") as f:
        keras(f, "d1", kernel=k1, bias=b1)
        keras(f, "d2", kernel=k2, bias=b2)
        keras(f, "bn", **bn)
    cases.append({"file": "poly.json", "weights": "poly.h5",
                  "nodes": [
                      {"type": "Input", "inputs": [],
                       "outputShape": [0, 5]},
                      dense("d1", [0], 4, [0, 4], k1, b1),
                      {"type": "Polynomial", "name": "act", "inputs": [1],
                       "activation": "poly", "coeffs": [1.0, 0.0, 0.5]},
                      {"type": "Batch_Norm", "name": "bn", "inputs": [2],
                       "axis": 1, "epsilon": 0.001,
                       "weights": {"means": weight(bn["moving_mean"]),
                                   "vars": weight(bn["moving_variance"]),
                                   "scales": weight(bn["gamma"]),
                                   "biases": weight(bn["beta"])}},
                      dense("d2", [3], 2, [0, 2], k2, b2)]})

    # Functional with Add and Concatenate (the axis -1 as validation
    # normalises it).
    k1 = rng.standard_normal((4, 3))
    b1 = rng.standard_normal(3)
    k2 = rng.standard_normal((4, 3))
    ko = rng.standard_normal((6, 2))
    bo = rng.standard_normal(2)
    with h5py.File(os.path.join(JSON_OUT, "functional.h5"), "w") as f:
        keras(f, "d1", kernel=k1, bias=b1)
        keras(f, "d2", kernel=k2)
        keras(f, "out", kernel=ko, bias=bo)
    cases.append({"file": "functional.json", "weights": "functional.h5",
                  "nodes": [
                      {"type": "Input", "name": "in", "inputs": [],
                       "outputShape": [0, 4]},
                      dense("d1", [0], 3, [0, 3], k1, b1),
                      dense("d2", [0], 3, [0, 3], k2),
                      {"type": "Add_Binary", "name": "add", "inputs": [1, 2],
                       "outputShape": [0, 3]},
                      {"type": "Concat", "name": "cat", "inputs": [3, 1],
                       "axis": 1, "outputShape": [0, 6]},
                      dense("out", [4], 2, [0, 2], ko, bo)]})

    for file, error in (
            ("relu_dense.json",
             "Dense layer d1 has activation \"relu\""),
            ("channels_first.json",
             "Only channels_last data format is supported, channels_first "
             "given"),
            ("causal_padding.json",
             "Supported padding modes for Conv2D are \"valid\" or "
             "\"same\", \"causal\" given"),
            ("empty_inbound.json",
             "Layer d1 has an inbound entry that does not begin with the "
             "name of a layer"),
            ("unknown_inbound.json",
             "Layer d1 refers to layer later, which is not among the layers "
             "before it")):
        cases.append({"file": file, "error": error})
    with open(os.path.join(JSON_OUT, "cases.json"), "w") as f:
        json.dump(cases, f, indent=1)
        f.write("\n")


def helper_layer_cases():
    x4 = vinfo("x", [1, 2, 4, 4])
    y = vinfo("y", None)
    pa = {"type": "PolyApprox", "name": "", "inputs": [0],
          "outputShape": [0, 2, 4, 4]}
    for method, function, attrs, fields in (
            ("goldschmidt", "1/sqrt", {"numIterations": 3, "scale": 0.25},
             {"numIterations": 3, "scale": 0.25}),
            ("reluByRoots", "relu", {"minInput": -2.5, "maxInput": 3.5},
             {"minInput": -2.5, "maxInput": 3.5}),
            ("geluBySigmoid", "gelu", {"minInput": -4.0, "maxInput": 4.0},
             {"minInput": -4.0, "maxInput": 4.0})):
        node = helper.make_node("PolyApprox", ["x"], ["y"], name="pa",
                                function=function, approximationMethod=method,
                                **attrs)
        expect = dict(pa, function=function, method=method, **fields)
        add_case("polyapprox_" + method, make([node], [x4], [y]),
                 {"nodes": [input_node((1, 2, 4, 4)), expect]})
    # Goldschmidt without scale: 1.0.
    node = helper.make_node("PolyApprox", ["x"], ["y"], function="1/sqrt",
                            approximationMethod="goldschmidt", numIterations=2)
    add_case("polyapprox_default_scale", make([node], [x4], [y]),
             {"nodes": [input_node((1, 2, 4, 4)),
                        dict(pa, scale=1.0, numIterations=2)]})

    w = np.ones((2, 2, 3, 3), np.float32)
    ones = np.ones(2, np.float32)
    refusals = [
        ("conv_dilations",
         [conv_helper("c", "x", "y", "w", kernel_shape=[3, 3],
                      dilations=[2, 2])], [init("w", w)], 13,
         "\"dilations\" for which the only value currently supported is "
         "[1,1], value given: [2,2]"),
        ("conv_auto_pad",
         [conv_helper("c", "x", "y", "w", kernel_shape=[3, 3],
                      auto_pad="SAME_UPPER")], [init("w", w)], 13,
         "\"auto_pad\" for which the only value currently supported is "
         "\"NOTSET\""),
        ("pool_ceil_mode",
         [helper.make_node("AveragePool", ["x"], ["y"], kernel_shape=[2, 2],
                           ceil_mode=1)], [], 13,
         "\"ceil_mode\" for which the only value currently supported is 0"),
        ("pad_before_conv",
         [helper.make_node("Pad", ["x", "pads"], ["p"]),
          conv_helper("c", "p", "y", "w", kernel_shape=[3, 3])],
         [init("w", w), init("pads", [0, 0, 1, 1, 0, 0, 1, 1], np.int64)], 13,
         "Pad operator must be followed by an AveragePool operator"),
        ("slice_steps",
         [helper.make_node("Slice", ["x", "s", "e", "a", "st"], ["y"])],
         [init("s", [0], np.int64), init("e", [2], np.int64),
          init("a", [2], np.int64), init("st", [2], np.int64)], 13,
         "supported only with steps equal 1, 2 received"),
        ("reduce_two_axes",
         [helper.make_node("ReduceSum", ["x", "a"], ["y"])],
         [init("a", [1, 2], np.int64)], 13,
         "Reduce layer axes should contain a single integer, 2 found"),
        ("bn_training_mode",
         [helper.make_node("BatchNormalization", ["x", "g", "b", "m", "v"],
                           ["y"], training_mode=1)],
         [init(n, ones) for n in "gbmv"], 15,
         "\"training_mode\" for which the only value currently supported is "
         "0"),
        ("bn_epsilon_zero",
         [helper.make_node("BatchNormalization", ["x", "g", "b", "m", "v"],
                           ["y"], epsilon=0.0)],
         [init(n, ones) for n in "gbmv"], 13,
         "epsilon attribute should contain a non-zero float value"),
        ("bn_negative_variance",
         [helper.make_node("BatchNormalization", ["x", "g", "b", "m", "v"],
                           ["y"], name="bn", epsilon=1e-5)],
         [init(n, ones) for n in "gbm"] + [init("v", [1.0, -1.0])], 13,
         "feature 1 has variance plus epsilon"),
    ]
    for name, nodes, inits, opset, error in refusals:
        add_case(name, make(nodes, [x4], [y], inits, opset=opset),
                 {"error": error})

    # Expand of a constant (torch's own expand brings operators that are
    # not supported), then a constant operand on the left of a Sub.
    c = np.array([1.0, 2.0, 3.0], np.float32)
    add_case("expand_constant",
             make([helper.make_node("Expand", ["c", "shape"], ["ce"]),
                   helper.make_node("Sub", ["ce", "x"], ["y"], name="sub")],
                  [vinfo("x", [1, 2, 3])], [y],
                  [init("c", c), init("shape", [2, 3], np.int64)]),
             {"nodes": [input_node((1, 2, 3)),
                        {"type": "Sub_Unary", "name": "sub", "inputs": [0],
                         "weightIsLeft": True, "outputShape": [0, 2, 3],
                         "weights": {"weights": weight(np.broadcast_to(c, (2, 3)))}}]})
    # Average pooling fed directly by the input: no pads.
    add_case("pool_on_input",
             make([helper.make_node("AveragePool", ["x"], ["y"],
                                    kernel_shape=[2, 2], strides=[2, 2],
                                    name="p")], [x4], [y]),
             {"nodes": [input_node((1, 2, 4, 4)),
                        {"type": "Average_Pooling", "name": "p", "inputs": [0],
                         "padding": [0, 0, 0, 0], "outputShape": [0, 2, 2, 2]}]})
    # Slice forms whose ends hold the largest 64-bit integer.
    x2 = vinfo("x", [1, 10])
    expect = {"nodes": [input_node((1, 10)),
                        {"type": "Slice", "name": "s", "inputs": [0],
                         "starts": [1], "ends": [10], "axes": [1],
                         "outputShape": [0, 9]}]}
    add_case("slice_attributes_opset9",
             make([helper.make_node("Slice", ["x"], ["y"], name="s",
                                    starts=[1], ends=[INT64_MAX], axes=[1])],
                  [x2], [y], opset=9), expect)
    add_case("slice_inputs_opset13",
             make([helper.make_node("Slice", ["x", "s", "e", "a", "st"], ["y"],
                                    name="s")],
                  [x2], [y], [init("s", [1], np.int64),
                              init("e", [INT64_MAX], np.int64),
                              init("a", [1], np.int64),
                              init("st", [1], np.int64)]), expect)


class CryptoNets(torch.nn.Module):
    """The CryptoNets shape on MNIST-sized images: convolution 5x5 of
    stride 2 with 5 maps, square, dense 100, square, dense 10."""

    def __init__(self):
        super().__init__()
        self.conv = torch.nn.Conv2d(1, 5, 5, stride=2)
        self.fc1 = torch.nn.Linear(5 * 12 * 12, 100)
        self.fc2 = torch.nn.Linear(100, 10)

    def forward(self, x):
        x = self.conv(x)
        x = self.fc1(torch.flatten(x * x, 1))
        return self.fc2(x * x)


def cryptonets_case(num_images=4):
    """Writes cryptonets.onnx and cryptonets.json (random images in [0, 1]
    and torch's float64 outputs). No MNIST offline: fixed-seed weights,
    each layer scaled so that its outputs stay within +-8 over the images."""
    torch.manual_seed(2024)
    net = CryptoNets()
    images = torch.rand(num_images, 1, 28, 28, dtype=torch.float64)
    with torch.no_grad():
        x = images.float()
        for layer, square in ((net.conv, True), (net.fc1, True),
                              (net.fc2, False)):
            if layer is net.fc1 or layer is net.fc2:
                x = torch.flatten(x, 1)
            y = layer(x)
            peak = float(y.abs().max())
            factor = 4.0 / peak
            layer.weight.mul_(factor)
            layer.bias.mul_(factor)
            y = layer(x)
            x = y * y if square else y
    with open(os.path.join(OUT, "cryptonets.onnx"), "wb") as f:
        f.write(export(net, (1, 1, 28, 28), 13))
    double = CryptoNets()
    double.load_state_dict(net.state_dict())
    double = double.double()
    with torch.no_grad():
        out = double(images)
    assert float(out.abs().max()) <= 8.0
    with open(os.path.join(OUT, "cryptonets.json"), "w") as f:
        json.dump({"file": "cryptonets.onnx",
                   "input": {"shape": list(images.shape),
                             "values": flat(images.numpy())},
                   "output": {"shape": list(out.shape),
                              "values": flat(out.numpy())}}, f)
        f.write("\n")


def main():
    os.makedirs(OUT, exist_ok=True)
    if sys.argv[1:] == ["cryptonets"]:
        cryptonets_case()
        return 0
    cryptonets_case()
    torch_cases()
    torch_layer_cases()
    helper_cases()
    helper_layer_cases()
    with open(os.path.join(OUT, "cases.json"), "w") as f:
        json.dump(CASES, f, indent=1)
        f.write("\n")
    print("wrote %d cases to %s" % (len(CASES), OUT))
    json_cases()


if __name__ == "__main__":
    sys.exit(main())
