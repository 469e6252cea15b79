// The labelled dump of a job as the job command file made it, section by
// section, straight to standard output (qwsubmit -P). A diagnostic: it
// shows the records' addresses.
#pragma once

class AdapterReq;
class Credential;
class Job;
class Node;
class Step;
class StepVars;
class Task;
class TaskVars;
template <class T>
class UiList;

// Each answers 0.
int print_job(Job* job);
int print_credential(Credential* credential);
int print_environment(Job* job);
int print_steplist(UiList<Step>* steps);
int print_step(Step* step);
int print_adapter_requirements(const AdapterReq* req);
int print_stepvars(StepVars* vars);
int print_node(Node* node);
int print_task(Task* task);
int print_taskvars(TaskVars* vars);
