#!/usr/bin/env python3
"""Writes the IP-XACT maps of the simulated board's tetrad types, one file per type id, from
what the board answers (docs/simulated-board.md). Run it again after changing either."""
import os

# Type id -> component name: the types the built-in board simulates.
TYPES = [(0x00, "Nothing"), (0x01, "MAIN"), (0x02, "BASE_DAC"), (0x03, "PIO_STD"), (0x41, "BASE_DDS"),
         (0x5A, "UNKNOWN_5A")]

NS = "http://www.spiritconsortium.org/XMLSchema/SPIRIT/1685-2009"


def field(name, offset, width, description, values=()):
    lines = ["          <spirit:field>",
             f"            <spirit:name>{name}</spirit:name>",
             f"            <spirit:description>{description}</spirit:description>",
             f"            <spirit:bitOffset>{offset}</spirit:bitOffset>",
             f"            <spirit:bitWidth>{width}</spirit:bitWidth>"]
    if values:
        lines.append("            <spirit:enumeratedValues>")
        for vname, value in values:
            lines.append(f"              <spirit:enumeratedValue><spirit:name>{vname}</spirit:name>"
                         f"<spirit:value>0x{value:X}</spirit:value></spirit:enumeratedValue>")
        lines.append("            </spirit:enumeratedValues>")
    lines.append("          </spirit:field>")
    return lines


def register(name, offset, description, fields, reset=None):
    lines = ["        <spirit:register>",
             f"          <spirit:name>{name}</spirit:name>",
             f"          <spirit:description>{description}</spirit:description>",
             f"          <spirit:addressOffset>0x{offset:X}</spirit:addressOffset>",
             "          <spirit:size>16</spirit:size>"]
    if reset is not None:
        lines += ["          <spirit:reset>", f"            <spirit:value>0x{reset:04X}</spirit:value>",
                  "            <spirit:mask>0xFFFF</spirit:mask>", "          </spirit:reset>"]
    for f in fields:
        lines += f
    lines.append("        </spirit:register>")
    return lines


def block(name, base, access, registers):
    lines = ["      <spirit:addressBlock>",
             f"        <spirit:name>{name}</spirit:name>",
             f"        <spirit:baseAddress>0x{base:X}</spirit:baseAddress>",
             "        <spirit:range>0x100</spirit:range>",
             "        <spirit:width>16</spirit:width>",
             f"        <spirit:access>{access}</spirit:access>"]
    for r in registers:
        lines += r
    lines.append("      </spirit:addressBlock>")
    return lines


def component(type_id, name):
    identity = [
        register("TYPE_ID", 0, "The tetrad's type id", [field("TYPE", 0, 16, "Type id", [(name, type_id)])],
                 reset=type_id),
        register("FIFO_FLAGS", 3, "Kind of the tetrad's FIFO", [
            field("INPUT", 4, 1, "The host reads the FIFO"),
            field("OUTPUT", 5, 1, "The host writes the FIFO"),
            field("EXTERNAL", 9, 1, "An endless source or sink outside the board"),
        ]),
        register("FIFO_DEPTH", 4, "FIFO depth", [field("WORDS", 0, 16, "Depth in words")]),
        register("FIFO_WIDTH", 5, "FIFO width", [field("BITS", 0, 16, "Width in bits")]),
    ]
    # One line each: 256 alike, general-purpose, for register tests, starting at 0.
    general = [[f"        <spirit:register><spirit:name>GENERAL_{i:02X}</spirit:name>"
                f"<spirit:addressOffset>0x{i:02X}</spirit:addressOffset><spirit:size>16</spirit:size>"
                "<spirit:reset><spirit:value>0</spirit:value></spirit:reset>"
                "<spirit:field><spirit:name>VALUE</spirit:name><spirit:bitOffset>0</spirit:bitOffset>"
                "<spirit:bitWidth>16</spirit:bitWidth></spirit:field></spirit:register>"] for i in range(0x100)]
    lines = ['<?xml version="1.0" encoding="UTF-8"?>',
             f"<!-- The simulated board's tetrad type 0x{type_id:02X}: written by make_board_maps.py. -->",
             f'<spirit:component xmlns:spirit="{NS}">',
             "  <spirit:vendor>pel-bench</spirit:vendor>",
             "  <spirit:library>simulated</spirit:library>",
             f"  <spirit:name>{name}</spirit:name>",
             "  <spirit:version>1.0</spirit:version>",
             "  <spirit:memoryMaps>",
             "    <spirit:memoryMap>",
             "      <spirit:name>indirect</spirit:name>"]
    lines += block("identity", 0x100, "read-only", identity)
    lines += block("general", 0x200, "read-write", general)
    lines += ["      <spirit:addressUnitBits>16</spirit:addressUnitBits>",
              "    </spirit:memoryMap>", "  </spirit:memoryMaps>", "</spirit:component>", ""]
    return "\n".join(lines)


if __name__ == "__main__":
    here = os.path.dirname(os.path.abspath(__file__))
    for type_id, name in TYPES:
        with open(os.path.join(here, f"0x{type_id:02X}.xml"), "w", encoding="utf-8") as out:
            out.write(component(type_id, name))
